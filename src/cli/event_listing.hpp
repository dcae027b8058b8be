// The event listing: one stream's events or the first events of the whole
// log, as coloured lines for people or as event JSON, one per line.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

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

// Without a stream the limit applies before the kind filter: the first
// `limit` events of the log are read, and of those the matching ones shown.
boost::asio::awaitable<CommandResult> list_events(events::store::EventStorePtr store,
                                                  EventListOptions options, WriteText write);

}  // namespace kavo::cli
