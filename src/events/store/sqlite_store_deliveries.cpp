// Deliveries taken, kept beside the log in `delivery_claims`: every process
// that runs an output sees the same events (its own, and under `serve` the
// others' too), so an output notes each delivery here before making it, and
// the process whose note goes in first is the one that makes it. The rows are
// kept: a delivery once taken is never made again, whoever took it.
#include "events/store/sqlite_store_work.hpp"

#include <optional>
#include <string>

namespace kavo::events::store::detail {
namespace {

// The insert is the take: of two processes only one adds the row.
constexpr const char* kTakeDelivery =
    "INSERT INTO delivery_claims (output, event_id, claimed_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT DO NOTHING RETURNING 1";
constexpr const char* kTaken =
    "SELECT 1 FROM delivery_claims WHERE output = ?1 AND event_id = ?2";

// The first row's first column as text, or nothing.
std::optional<std::string> pragma_text(util::sqlite::Connection& db, const char* pragma) {
  // Never a kept statement: SQLite reads and sets these settings as it
  // prepares the statement, so a kept one would run on what it saw then.
  auto stmt = db.prepare(pragma);
  if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
  if (stmt->column_type(0) == util::sqlite::ColumnType::Integer) {
    auto value = stmt->column_i64(0);
    return value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt;
  }
  auto text = stmt->column_text(0);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

// Commits made while it lives are written to the log without waiting for the
// disk; the level the connection had comes back with its end. The next
// commit that does wait (the delivery's outcome, which follows at once) syncs
// them with it: a taking lost to a power cut before that is of an event no
// process comes back to. Only the write-ahead log keeps the file whole when a
// commit is not synced, so under any other journal nothing changes.
class UnsyncedCommits {
 public:
  explicit UnsyncedCommits(util::sqlite::Connection& db) : db_(db) {
    if (pragma_text(db_, "PRAGMA journal_mode") != "wal") return;
    const auto level = pragma_text(db_, "PRAGMA synchronous");
    // 0 (off) and 1 (normal) wait for the disk no more than this does.
    if (!level || *level == "0" || *level == "1") return;
    restore_ = "PRAGMA synchronous = " + *level;
    (void)db_.execute_batch("PRAGMA synchronous = NORMAL");
  }
  // Setting the level outside a transaction fails only when SQLite runs out
  // of memory; the connection then keeps the lower level.
  ~UnsyncedCommits() {
    if (!restore_.empty()) (void)db_.execute_batch(restore_.c_str());
  }
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

 private:
  util::sqlite::Connection& db_;
  std::string restore_;
};

// Whether the taking is noted already. A read takes no lock in the
// write-ahead log, so a process that comes second (a serve behind the run
// that wrote the event, usually) skips the delivery without waiting for the
// writers.
Result<bool> already_taken(util::sqlite::Connection& db, const std::string& output,
                           const std::string& event_id) {
  auto lease = db.cached(kTaken);
  if (!lease) return sql_failure(lease.error());
  util::sqlite::Statement& stmt = **lease;
  util::sqlite::SqliteResult<void> bound = stmt.bind_text(1, output);
  if (bound) bound = stmt.bind_text(2, event_id);
  if (!bound) return sql_failure(bound.error());
  auto row = stmt.step();
  if (!row) return sql_failure(row.error());
  return *row;
}

}  // namespace

Result<bool> take_delivery(util::sqlite::Connection& db, const std::string& output,
                           const std::string& event_id, std::int64_t now) {
  // Writes come only on a writable open, which made the table.
  auto seen = already_taken(db, output, event_id);
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (*seen) return false;
  UnsyncedCommits unsynced(db);
  auto lease = db.cached(kTakeDelivery);
  if (!lease) return sql_failure(lease.error());
  util::sqlite::Statement& stmt = **lease;
  util::sqlite::SqliteResult<void> bound = stmt.bind_text(1, output);
  if (bound) bound = stmt.bind_text(2, event_id);
  if (bound) bound = stmt.bind_i64(3, now);
  if (!bound) return sql_failure(bound.error());
  auto row = stmt.step();
  if (!row) return sql_failure(row.error());
  // No row: another process noted it in between, and the insert is done.
  if (!*row) return false;
  // The insert commits when the statement finishes; stepping a finished
  // statement would run it again.
  auto done = stmt.step();
  if (!done) return sql_failure(done.error());
  return true;
}

}  // namespace kavo::events::store::detail
