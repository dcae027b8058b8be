// The store's tables in a file: the check that an existing file is one of ours,
// and, for a file opened for writing, the pragmas, the schema and the migration
// that gives files written before the hash chain existed the two chain columns.
#include "events/store/sqlite_store_work.hpp"

#include <chrono>
#include <initializer_list>
#include <set>
#include <string>

#include "util/sqlite/patient_batch.hpp"
#include "util/time/time.hpp"

namespace kavo::events::store::detail {
namespace {

using util::sqlite::Connection;
using util::sqlite::Transaction;

// The connection's busy timeout is set as it opens (see busy_timeout).
constexpr const char* kPragmas = "PRAGMA journal_mode=WAL;";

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
CREATE INDEX IF NOT EXISTS idx_events_approval_id ON events(json_extract(data,'$.kind.data.approval_id')) WHERE kind_tag IN ('approval_requested','approval_granted','approval_denied');
CREATE TABLE IF NOT EXISTS request_owners (
    request_id TEXT PRIMARY KEY,
    boot_id TEXT NOT NULL,
    pid INTEGER NOT NULL,
    start_ticks INTEGER NOT NULL,
    pid_ns TEXT NOT NULL DEFAULT '',
    renewed_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS request_claims (
    request_id TEXT PRIMARY KEY,
    stream_id TEXT NOT NULL,
    boot_id TEXT NOT NULL,
    pid INTEGER NOT NULL,
    start_ticks INTEGER NOT NULL,
    completed INTEGER NOT NULL DEFAULT 0,
    pid_ns TEXT NOT NULL DEFAULT '',
    renewed_at INTEGER NOT NULL DEFAULT 0,
    claimed_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_request_claims_open ON request_claims(stream_id) WHERE completed = 0;
CREATE TABLE IF NOT EXISTS request_handoffs (
    request_id TEXT PRIMARY KEY,
    channel TEXT NOT NULL,
    taken INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS serve_positions (
    pipeline TEXT PRIMARY KEY,
    global_row INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS delivery_claims (
    output TEXT NOT NULL,
    event_id TEXT NOT NULL,
    claimed_at INTEGER NOT NULL,
    PRIMARY KEY (output, event_id)
) WITHOUT ROWID;
)";

// Columns the owner and claim tables gained after files were made with them.
// A note or claim already there when its renewal column arrives counts as
// renewed at that moment: its owner, if it still runs, renews it from then on.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* alter;
  const char* fill;  // run with ?1 = now (unix seconds) after the column is added; may be null
};
constexpr AddedColumn kAddedColumns[] = {
    {"request_owners", "pid_ns",
     "ALTER TABLE request_owners ADD COLUMN pid_ns TEXT NOT NULL DEFAULT ''", nullptr},
    {"request_owners", "renewed_at",
     "ALTER TABLE request_owners ADD COLUMN renewed_at INTEGER NOT NULL DEFAULT 0",
     "UPDATE request_owners SET renewed_at = ?1"},
    {"request_claims", "renewed_at",
     "ALTER TABLE request_claims ADD COLUMN renewed_at INTEGER NOT NULL DEFAULT 0",
     "UPDATE request_claims SET renewed_at = ?1 WHERE completed = 0"},
    {"request_claims", "claimed_at",
     "ALTER TABLE request_claims ADD COLUMN claimed_at INTEGER NOT NULL DEFAULT 0", nullptr},
};
constexpr const char* kHasTableColumn =
    "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2";
constexpr const char* kHasHashColumn =
    "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'hash'";
constexpr const char* kHasColumn =
    "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = ?1";

struct StoreTable {
  const char* name;
  std::initializer_list<const char*> columns;
};
const StoreTable kStoreTables[] = {
    {"events",
     {"id", "event_id", "stream_id", "sequence", "timestamp", "kind_tag", "data", "correlation_id",
      "causation_id", "source"}},
    {"stream_heads", {"stream_id", "last_sequence", "last_hash"}},
};

constexpr const char* kSchemaObjectType =
    "SELECT type FROM sqlite_master WHERE name = ?1 COLLATE NOCASE";
constexpr const char* kTableColumns = "SELECT name FROM pragma_table_info(?1)";

std::string foreign_file(std::string_view why) {
  return "file is not an event store: " + std::string(why);
}

// Names of tables and columns compare without regard to ASCII case, as SQLite
// compares them.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

Result<void> check_table(Connection& db, const StoreTable& table) {
  auto kind = db.prepare(kSchemaObjectType);
  if (!kind) return sql_failure(kind.error());
  if (auto bound = kind->bind_text(1, table.name); !bound) return sql_failure(bound.error());
  auto found = kind->step();
  if (!found) return sql_failure(found.error());
  if (!*found) return {};  // the schema batch creates it
  auto type = kind->column_text(0);
  if (!type) return sql_failure(type.error());
  if (*type != "table") {
    return std::unexpected(StoreError::connection(
        foreign_file("`" + std::string(table.name) + "` is a " + *type + ", not a table")));
  }

  auto columns = db.prepare(kTableColumns);
  if (!columns) return sql_failure(columns.error());
  if (auto bound = columns->bind_text(1, table.name); !bound) return sql_failure(bound.error());
  std::set<std::string> present;
  for (;;) {
    auto row = columns->step();
    if (!row) return sql_failure(row.error());
    if (!*row) break;
    auto name = columns->column_text(0);
    if (!name) return sql_failure(name.error());
    present.insert(ascii_lower(*name));
  }
  for (const char* column : table.columns) {
    if (present.contains(column)) continue;
    return std::unexpected(StoreError::connection(
        foreign_file("table `" + std::string(table.name) + "` has no column `" + column + "`")));
  }
  return {};
}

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

Result<bool> table_column_present(Connection& db, const AddedColumn& added) {
  auto stmt = db.prepare(kHasTableColumn);
  if (!stmt) return sql_failure(stmt.error());
  util::sqlite::SqliteResult<void> bound = stmt->bind_text(1, added.table);
  if (bound) bound = stmt->bind_text(2, added.column);
  if (!bound) return sql_failure(bound.error());
  auto row = stmt->step();
  if (!row) return sql_failure(row.error());
  auto count = stmt->column_u64(0);
  if (!count) return sql_failure(count.error());
  return *count > 0;
}

Result<bool> all_columns_present(Connection& db) {
  for (const AddedColumn& added : kAddedColumns) {
    auto present = table_column_present(db, added);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return false;
  }
  return true;
}

Result<void> add_column(Connection& db, const AddedColumn& added, std::int64_t now) {
  if (auto altered = db.execute_batch(added.alter); !altered) return sql_failure(altered.error());
  if (added.fill == nullptr) return {};
  auto fill = db.prepare(added.fill);
  if (!fill) return sql_failure(fill.error());
  util::sqlite::SqliteResult<void> done = fill->bind_i64(1, now);
  if (done) done = fill->run();
  if (!done) return sql_failure(done.error());
  return {};
}

// Owner notes and claims of files made before a column existed get it; under
// the write lock, each column only when still missing, as above.
Result<void> migrate_owners(Connection& db) {
  if (auto present = all_columns_present(db); present && *present) return {};
  auto tx = Transaction::begin(db, "BEGIN IMMEDIATE");
  if (!tx) return sql_failure(tx.error());
  const std::int64_t now = util::now().seconds;
  for (const AddedColumn& added : kAddedColumns) {
    auto present = table_column_present(db, added);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) continue;
    if (auto done = add_column(db, added, now); !done) return done;
  }
  if (auto committed = tx->commit(); !committed) return sql_failure(committed.error());
  return {};
}

}  // namespace

// Only the names matter: a file that the store or an older version of it made
// has them all; one made by another program with an `events` table of its own
// almost certainly lacks some. Missing chain columns are not foreign: the
// migration adds them.
Result<void> check_store_tables(Connection& db) {
  for (const StoreTable& table : kStoreTables) {
    if (auto checked = check_table(db, table); !checked) return checked;
  }
  return {};
}

Result<void> prepare_for_writing(Connection& db) {
  // Several processes may open a new file at the same moment: each waits as
  // long as its busy timeout would.
  const auto patience = busy_timeout();
  if (auto set = util::sqlite::execute_batch_patiently(db, kPragmas, patience); !set) {
    return sql_failure(set.error());
  }
  if (auto made = util::sqlite::execute_batch_patiently(db, kSchema, patience); !made) {
    return sql_failure(made.error());
  }
  if (auto migrated = migrate(db); !migrated) return migrated;
  return migrate_owners(db);
}

}  // namespace kavo::events::store::detail
