// The event listing: one stream's events or the first events of the whole
// log, as coloured lines for people or as event JSON, one per line.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/text_sink.hpp"
#include "events/event.hpp"
#include "events/store/event_store.hpp"

namespace kavo::cli {

struct EventListOptions {
  std::optional<std::string> stream;
  std::optional<std::string> kind;  // exact kind tag
  std::uint64_t limit = 50;
  bool raw = false;
  bool verbose = false;
};

// Appends one event as its header line and its summary (or, verbose, its
// detail) lines, indented by depth and coloured by tone.
void append_event_lines(std::string& out, const events::Event& event, bool verbose);

// The events of one run of a stream (the stream's events that are the run's,
// in order), shown as one stream's are, under the run's id.
[[nodiscard]] CommandResult list_run_span(std::string_view run_id,
                                          const std::vector<events::Event>& events,
                                          const EventListOptions& options, const WriteText& write);

// Without a stream the limit applies before the kind filter: the first
// `limit` events of the log are read, and of those the matching ones shown.
boost::asio::awaitable<CommandResult> list_events(events::store::EventStorePtr store,
                                                  EventListOptions options, WriteText write);

}  // namespace kavo::cli
