// Opening the store a backend names. Both opens run SQLite's open on the calling
// thread; neither creates a missing directory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "events/store/event_store.hpp"
#include "events/store/store_backend.hpp"

namespace kavo::events::store {

// Blocks the calling thread while the file opens. A Postgres backend is refused.
[[nodiscard]] StoreResult<EventStorePtr> open_store(StoreBackend backend);

// The same for asynchronous callers: completes during its first resumption,
// without suspending. A Postgres backend is refused with its own message.
StoreTask<EventStorePtr> open_store_async(StoreBackend backend);

}  // namespace kavo::events::store
