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

// An id the store holds is taken as it is. Otherwise the streams whose ids
// start with `given`: a run's step streams ("<run>:step:<id>") go with their
// run, so the prefix of one run names that run. No match leaves `given` as it
// is (the command then says it found nothing); several runs fail with
// "stream id prefix '{}' is ambiguous; it matches: {}" listing them.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> resolve_stream_prefix(
    events::store::EventStorePtr store, std::string given);

// A stream, and the number of one of its runs when the id named one.
struct RunReference {
  std::string stream_id;
  std::optional<std::size_t> number;

  // "{stream}#{n}", or the stream id alone.
  [[nodiscard]] std::string id() const;
};

// As resolve_stream_prefix; an id the store does not hold that ends in
// "#{n}" (n a positive decimal) names run n of the stream its start resolves
// to. Whether that run exists is left to the caller.
[[nodiscard]] boost::asio::awaitable<std::expected<RunReference, std::string>> resolve_run_prefix(
    events::store::EventStorePtr store, std::string given);

}  // namespace kavo::cli
