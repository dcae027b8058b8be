// Notes this process as the asker of a request before the request is
// published, so a start-up replay in another process leaves it alone while
// this process still waits for its answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "events/store/event_store.hpp"

namespace kavo::events::store {

// Done at once, writing nothing, for a process that cannot tell who it is or
// without a store. Failed, the request merely looks orphaned to a replay.
boost::asio::awaitable<std::expected<void, StoreError>> record_own_request(EventStorePtr store,
                                                                           std::string request_id);

// Removes that note once the request is settled, so this process's renewals
// (see owner_renewal_interval) cover only what it still waits for. A note left
// behind does no harm: the replay looks only at unanswered requests.
boost::asio::awaitable<std::expected<void, StoreError>> forget_own_request(EventStorePtr store,
                                                                           std::string request_id);

}  // namespace kavo::events::store
