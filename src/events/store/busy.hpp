// Telling a write refused because another connection held the log's lock
// (past the store's busy timeout) from any other failure: nothing of it was
// done, and the same write may succeed once that lock goes.
#pragma once

#include "events/store/store_error.hpp"

namespace kavo::events::store {

// SQLite's text for that refusal, as the store hands it on.
[[nodiscard]] const char* busy_text();

[[nodiscard]] bool is_busy(const StoreError& error);

}  // namespace kavo::events::store
