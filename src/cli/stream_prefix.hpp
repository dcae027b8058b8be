// A stream named by the start of its id, as a person copies it from `kavo run`
// or `kavo runs`, and a run named by such a stream and its number.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "events/store/event_store.hpp"

namespace kavo::cli {

// A stream, and the number of one of its runs when the id named one.
struct RunReference {
  std::string stream_id;
  std::optional<std::size_t> number;

  // "{stream}#{n}", or the stream id alone.
  [[nodiscard]] std::string id() const;
};

// In this order: an id the store holds, taken as it is; "{stream}#{n}" (as
// handlers::split_run_id reads it) of a stream the store holds, naming run n;
// the streams whose ids start with `given`, where a run's step streams
// ("<run>:step:<id>") go with their run, so that the start of one run's id
// names that run; the same for the start before "#{n}", naming run n. Whether
// that run exists is left to the caller. No match leaves `given` as it is
// (the command then says it found nothing); a start that fits several fails
// with "stream id prefix '{}' is ambiguous; it matches: {}" listing them.
[[nodiscard]] boost::asio::awaitable<std::expected<RunReference, std::string>> resolve_run_prefix(
    events::store::EventStorePtr store, std::string given);

}  // namespace kavo::cli
