// Deliveries taken, kept beside the log in `delivery_claims`: every process
// that runs an output sees the same events (its own, and under `serve` the
// others' too), so an output notes each delivery here before making it, and
// the process whose note goes in first is the one that makes it. The rows are
// kept: a delivery once taken is never made again, whoever took it.
#include "events/store/sqlite_store_work.hpp"

namespace kavo::events::store::detail {
namespace {

// The insert is the take: of two processes only one adds the row.
constexpr const char* kTakeDelivery =
    "INSERT INTO delivery_claims (output, event_id, claimed_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT DO NOTHING RETURNING 1";
constexpr const char* kSyncLevel = "PRAGMA synchronous";
constexpr const char* kSyncNormal = "PRAGMA synchronous = NORMAL";

// Commits made while it lives are written to the log without waiting for the
// disk; the level the connection had comes back with its end. The next
// commit that does wait (the delivery's outcome, which follows at once) syncs
// them with it: a taking lost to a power cut before that is of an event no
// process comes back to.
class UnsyncedCommits {
 public:
  explicit UnsyncedCommits(util::sqlite::Connection& db) : db_(db) {
    auto level = db_.cached(kSyncLevel);
    if (!level || !(*level)->step().value_or(false)) return;
    auto value = (*level)->column_i64(0);
    constexpr std::int64_t kNormal = 1;
    if (!value || *value <= kNormal) return;
    auto lowered = db_.cached(kSyncNormal);
    if (lowered && (*lowered)->run()) restore_ = "PRAGMA synchronous = " + std::to_string(*value);
  }
  ~UnsyncedCommits() {
    if (!restore_.empty()) (void)db_.execute_batch(restore_.c_str());
  }
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

 private:
  util::sqlite::Connection& db_;
  std::string restore_;
};

}  // namespace

Result<bool> take_delivery(util::sqlite::Connection& db, const std::string& output,
                           const std::string& event_id, std::int64_t now) {
  // Writes come only on a writable open, which made the table.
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
  const bool taken = *row;
  // The insert commits when the statement finishes.
  if (auto done = stmt.run(); !done) return sql_failure(done.error());
  return taken;
}

}  // namespace kavo::events::store::detail
