/*
 * Turns three store operations on a request's notes into tries run by the run's RunWrites. Asking
 * and handing over go through record, which repeats a try while the store is busy and the run's
 * bound lasts; forgetting goes through tidy, which makes one try at most.
 */
#include "events/request_notes.hpp"

#include <utility>

#include "events/store/own_request.hpp"

namespace kavo::events {

boost::asio::awaitable<std::expected<void, store::StoreError>> note_own_request(
    store::EventStorePtr store, std::string request_id, std::string stream_id, RunWrites& writes) {
  // Captures the coroutine's own parameters by reference; they last until the awaited record
  // returns. It may run several times, so it must not move request_id away.
  WriteTry once = [&]() { return store::record_own_request(store, request_id); };
  co_return co_await writes.record(WriteName{"the request's asker note", std::move(stream_id)},
                                   once);
}

boost::asio::awaitable<std::expected<void, store::StoreError>> hand_request_over(
    store::EventStorePtr store, std::string request_id, std::string channel, std::string stream_id,
    RunWrites& writes) {
  WriteTry once = [&]() { return store->hand_over_request(request_id, channel); };
  co_return co_await writes.record(WriteName{"the request's hand-over", std::move(stream_id)},
                                   once);
}

boost::asio::awaitable<void> forget_request(store::EventStorePtr store, std::string request_id,
                                            RunWrites& writes, bool every_note) {
  WriteTry once = [&]() {
    return every_note ? store->forget_request_notes(request_id)
                      : store::forget_own_request(store, request_id);
  };
  (void)co_await writes.tidy(once);
}

}  // namespace kavo::events
