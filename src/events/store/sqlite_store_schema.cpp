// Opening a store file: pragmas, schema, and the migration that gives files
// written before the hash chain existed the two chain columns.
#include "events/store/sqlite_store_work.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>

namespace kavo::events::store::detail {
namespace {

using util::sqlite::Connection;
using util::sqlite::Transaction;

constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kPragmas = "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;";

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id TEXT NOT NULL UNIQUE,
    stream_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    timestamp TEXT NOT NULL,
    kind_tag TEXT NOT NULL,
    data TEXT NOT NULL,
    correlation_id TEXT,
    causation_id TEXT,
    source TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_events_stream_seq ON events(stream_id, sequence);
CREATE INDEX IF NOT EXISTS idx_events_correlation ON events(correlation_id);
CREATE INDEX IF NOT EXISTS idx_events_kind ON events(kind_tag);
CREATE TABLE IF NOT EXISTS stream_heads (
    stream_id TEXT PRIMARY KEY,
    last_sequence INTEGER NOT NULL,
    last_hash TEXT NOT NULL
);
)";

constexpr const char* kHasHashColumn =
    "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'hash'";
constexpr const char* kHasColumn =
    "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = ?1";

struct ChainColumn {
  const char* name;
  const char* alter;
};
constexpr ChainColumn kChainColumns[] = {
    {"prev_hash", "ALTER TABLE events ADD COLUMN prev_hash TEXT NOT NULL DEFAULT '';"},
    {"hash", "ALTER TABLE events ADD COLUMN hash TEXT NOT NULL DEFAULT '';"},
};

Result<bool> has_column(Connection& db, const char* name) {
  auto stmt = db.prepare(kHasColumn);
  if (!stmt) return sql_failure(stmt.error());
  if (auto bound = stmt->bind_text(1, name); !bound) {
    return sql_failure(bound.error());
  }
  auto row = stmt->step();
  if (!row) return sql_failure(row.error());
  auto count = stmt->column_u64(0);
  if (!count) return sql_failure(count.error());
  return *count > 0;
}

// The quick check outside any transaction; a failing query counts as "missing",
// and the transaction below decides for certain.
bool hash_column_present(Connection& db) {
  auto stmt = db.prepare(kHasHashColumn);
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto count = stmt->column_u64(0);
  return count && *count > 0;
}

// Both columns are added under the write lock, each only when still missing:
// a crash or busy timeout between the two ALTERs, or another process migrating
// the same file at the same moment, then leaves a file the next open completes.
Result<void> migrate(Connection& db) {
  if (hash_column_present(db)) return {};
  auto tx = Transaction::begin(db, "BEGIN IMMEDIATE");
  if (!tx) return sql_failure(tx.error());
  for (const ChainColumn& column : kChainColumns) {
    auto present = has_column(db, column.name);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) continue;
    if (auto altered = db.execute_batch(column.alter); !altered) {
      return sql_failure(altered.error());
    }
  }
  if (auto committed = tx->commit(); !committed) {
    return sql_failure(committed.error());
  }
  return {};
}

// SQLite gives some names a meaning of their own: the empty name is a private
// temporary database that vanishes on close, ":memory:" lives in memory, and a
// name beginning with "file:" is a URI whose query can change the file or the
// mode. A store path always means the file at that path, so a relative name of
// that kind is anchored at "./", and a name SQLite cannot hold whole (empty, or
// with a NUL byte that would cut it short) is refused.
std::optional<std::filesystem::path> file_name_for_sqlite(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  if (path.is_relative() && (text.starts_with("file:") || text == ":memory:")) {
    return std::filesystem::path(".") / path;
  }
  return path;
}

// SQLite answers a lock request with "database is locked" at once, without
// waiting out the busy timeout, when waiting could deadlock: two connections
// that each hold a read lock and each want to write. Several processes opening
// a file still in rollback-journal mode at the same moment (each switching it
// to WAL) do exactly that, so the open's batches, which are safe to repeat,
// are retried until the busy timeout has passed.
util::sqlite::SqliteResult<void> execute_batch_patiently(Connection& db, const char* sql) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto done = db.execute_batch(sql);
    if (done || (done.error().code & 0xFF) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline) {
      return done;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Result<Connection> open_connection(const std::filesystem::path& path) {
  const auto file_name = file_name_for_sqlite(path);
  if (!file_name) return std::unexpected(StoreError::connection("unable to open database file"));
  auto db = Connection::open(*file_name);
  if (!db) return sql_failure(db.error());
  db->set_busy_timeout(kBusyTimeoutMs);
  if (auto set = execute_batch_patiently(*db, kPragmas); !set) {
    return sql_failure(set.error());
  }
  if (auto made = execute_batch_patiently(*db, kSchema); !made) {
    return sql_failure(made.error());
  }
  if (auto migrated = migrate(*db); !migrated) return std::unexpected(std::move(migrated.error()));
  return std::move(*db);
}

}  // namespace kavo::events::store::detail
