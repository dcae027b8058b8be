// Why `serve` leaves a stream waiting when a process of another pid namespace
// holds it: that process cannot be looked at from here, so it holds the stream
// for as long as it keeps renewing its claim. Said once per stream on standard
// error, so the wait is never silent, whether a run's start or the finish of a
// request refused before it ran is what waits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "events/store/event_store.hpp"

namespace kavo::handlers {

// The line for a stream held by `holder`; none when the holder is not of
// another pid namespace of this boot (a holder this process can judge, or one
// of another boot, has nothing to explain).
[[nodiscard]] std::optional<std::string> held_stream_notice(
    const std::string& stream_id, const events::store::ClaimHolder& holder,
    const events::store::RequestOwner& me, std::chrono::seconds bound);

class HeldStreamNotices {
 public:
  // Looks up who holds `stream_id` and says so on standard error, the first
  // time the stream is met held so. A failed look says nothing.
  boost::asio::awaitable<void> report(events::store::EventStorePtr store, std::string stream_id);

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> reported_;  // the streams
};

}  // namespace kavo::handlers
