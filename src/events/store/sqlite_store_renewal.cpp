// Renewal of a live process's open claims and owner records. A process that
// another one cannot look at in /proc (another pid namespace) holds what it
// claimed only while it keeps renewing: the renewal is a column of the two
// tables, never an event in the log.
#include <algorithm>
#include <chrono>

#include "events/store/sqlite_store_work.hpp"

namespace kavo::events::store::detail {
namespace {

using util::sqlite::Connection;
using util::sqlite::Statement;

constexpr const char* kHoldsAny =
    "SELECT EXISTS (SELECT 1 FROM request_claims WHERE completed = 0 AND boot_id = ?1 "
    "AND pid = ?2 AND start_ticks = ?3 AND pid_ns = ?4) OR EXISTS (SELECT 1 FROM request_owners "
    "WHERE boot_id = ?1 AND pid = ?2 AND start_ticks = ?3 AND pid_ns = ?4)";
constexpr const char* kRenewClaims =
    "UPDATE request_claims SET renewed_at = ?5 WHERE completed = 0 AND boot_id = ?1 "
    "AND pid = ?2 AND start_ticks = ?3 AND pid_ns = ?4";
constexpr const char* kRenewOwners =
    "UPDATE request_owners SET renewed_at = ?5 WHERE boot_id = ?1 AND pid = ?2 "
    "AND start_ticks = ?3 AND pid_ns = ?4";

// A renewal that meets a lock another connection holds is tried again at the
// next interval, several of which fit in the bound others judge by. So it
// waits a moment for the lock, never a whole busy timeout: the connection is
// this process's only one, and every write of its runs (a run's last try at
// its completion) would queue behind that wait.
constexpr std::chrono::milliseconds kRenewalPatience{250};

// The connection's busy timeout shortened for the guard's life.
class ShortBusyWait {
 public:
  explicit ShortBusyWait(Connection& db) : db_(db) {
    db_.set_busy_timeout(static_cast<int>(std::min(kRenewalPatience, busy_timeout()).count()));
  }
  ~ShortBusyWait() { db_.set_busy_timeout(static_cast<int>(busy_timeout().count())); }
  ShortBusyWait(const ShortBusyWait&) = delete;
  ShortBusyWait& operator=(const ShortBusyWait&) = delete;

 private:
  Connection& db_;
};

util::sqlite::SqliteResult<void> bind_owner(Statement& stmt, const RequestOwner& owner) {
  util::sqlite::SqliteResult<void> bound = stmt.bind_text(1, owner.boot_id);
  if (bound) bound = stmt.bind_i64(2, owner.pid);
  if (bound) bound = stmt.bind_u64(3, owner.start_ticks);
  if (bound) bound = stmt.bind_text(4, owner.pid_ns);
  return bound;
}

Result<bool> holds_any(Connection& db, const RequestOwner& owner) {
  auto stmt = db.prepare(kHoldsAny);
  if (!stmt) return sql_failure(stmt.error());
  if (auto bound = bind_owner(*stmt, owner); !bound) return sql_failure(bound.error());
  auto row = stmt->step();
  if (!row) return sql_failure(row.error());
  auto held = stmt->column_i64(0);
  if (!held) return sql_failure(held.error());
  return *held != 0;
}

Result<void> renew_in(Connection& db, const char* sql, const RequestOwner& owner,
                      std::int64_t now) {
  auto stmt = db.prepare(sql);
  if (!stmt) return sql_failure(stmt.error());
  util::sqlite::SqliteResult<void> done = bind_owner(*stmt, owner);
  if (done) done = stmt->bind_i64(5, now);
  if (done) done = stmt->run();
  if (!done) return sql_failure(done.error());
  return {};
}

}  // namespace

Result<void> renew_owned(Connection& db, const RequestOwner& owner, std::int64_t now) {
  // A read-only open made neither table, and holds nothing to renew.
  if (db.read_only()) return {};
  auto held = holds_any(db, owner);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return {};
  auto tx = [&db] {
    ShortBusyWait briefly(db);
    return util::sqlite::Transaction::begin(db, "BEGIN IMMEDIATE");
  }();
  if (!tx) return sql_failure(tx.error());
  if (auto renewed = renew_in(db, kRenewClaims, owner, now); !renewed) return renewed;
  if (auto renewed = renew_in(db, kRenewOwners, owner, now); !renewed) return renewed;
  if (auto committed = tx->commit(); !committed) return sql_failure(committed.error());
  return {};
}

}  // namespace kavo::events::store::detail
