// A stream named by the start of its id, as a person copies it from `kavo run`
// or `kavo runs`.
#pragma once

#include <expected>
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

}  // namespace kavo::cli
