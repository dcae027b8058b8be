// The notes a run keeps of a request it asks (an approval, an ask step's
// question), written as the run's other writes are: a note the locked log
// refuses is tried again within the run's bound, and its wait counts against
// that bound, so the exchange's bookkeeping adds nothing to how long a run
// that nothing stops can wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "events/run_writes.hpp"
#include "events/store/event_store.hpp"

namespace kavo::events {

// Notes this process as the asker of `request_id`, asked on `stream_id`: a
// run write named "the request's asker note". Lost for good, it is said and
// is the run's loss; nothing should then be asked.
boost::asio::awaitable<std::expected<void, store::StoreError>> note_own_request(
    store::EventStorePtr store, std::string request_id, std::string stream_id, RunWrites& writes);

// Hands `request_id` to a process where `channel` runs: a run write named
// "the request's hand-over".
boost::asio::awaitable<std::expected<void, store::StoreError>> hand_request_over(
    store::EventStorePtr store, std::string request_id, std::string channel, std::string stream_id,
    RunWrites& writes);

// Removes this process's asker note of a settled request, or, with
// `every_note`, every note of a request never asked (its hand-over too):
// tidied (RunWrites::tidy), a failure dropped.
boost::asio::awaitable<void> forget_request(store::EventStorePtr store, std::string request_id,
                                            RunWrites& writes, bool every_note = false);

}  // namespace kavo::events
