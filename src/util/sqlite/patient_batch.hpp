// Statements that set a file up (journal mode, schema) run while other
// processes may be opening the same file.
#pragma once

#include <chrono>

#include "util/sqlite/sqlite.hpp"

namespace kavo::util::sqlite {

// SQLite answers a lock request with "database is locked" at once, without
// waiting out the busy timeout, when waiting could deadlock: two connections
// that each hold a read lock and each want to write. Several processes opening
// a file still in rollback-journal mode at the same moment (each switching it
// to WAL) do exactly that. The batch, which must be safe to repeat, is retried
// while it fails that way, until `patience` has passed.
[[nodiscard]] SqliteResult<void> execute_batch_patiently(Connection& db, const char* sql,
                                                         std::chrono::milliseconds patience);

}  // namespace kavo::util::sqlite
