#include "events/store/busy.hpp"

#include <sqlite3.h>

namespace kavo::events::store {

// The store keeps SQLite's own text for every database failure (a
// connection error), and SQLite gives SQLITE_BUSY this one text.
const char* busy_text() { return sqlite3_errstr(SQLITE_BUSY); }

bool is_busy(const StoreError& error) {
  return error.kind() == StoreError::Kind::Connection && error.text() == busy_text();
}

}  // namespace kavo::events::store
