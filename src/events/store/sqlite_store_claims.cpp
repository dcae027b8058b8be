// Claims on requests and the positions `serve` remembers, kept beside the log
// in `request_claims` and `serve_positions`. The claim's statements run inside
// every claiming append, so the connection keeps them prepared. Both tables come with a writable
// open; a store opened read-only may lack them and then knows no claim and no
// position.
#include <algorithm>
#include <span>

#include "events/store/sqlite_store_work.hpp"
#include "util/time/time.hpp"

namespace kavo::events::store::detail {
namespace {

using util::sqlite::Connection;
using util::sqlite::Statement;

constexpr const char* kHasTable =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1";
constexpr const char* kClaimOf =
    "SELECT completed, boot_id, pid, start_ticks, pid_ns, renewed_at FROM request_claims "
    "WHERE request_id = ?1";
// Served by idx_request_claims_open: only the stream's claims not yet complete.
constexpr const char* kOpenClaimsOn =
    "SELECT request_id, boot_id, pid, start_ticks, pid_ns, renewed_at, claimed_at "
    "FROM request_claims WHERE stream_id = ?1 AND completed = 0";
constexpr const char* kInsertClaim =
    "INSERT INTO request_claims (request_id, stream_id, boot_id, pid, start_ticks, completed, "
    "pid_ns, renewed_at, claimed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)";
constexpr const char* kCompleteClaim =
    "UPDATE request_claims SET completed = 1 WHERE request_id = ?1";
constexpr const char* kCompleteOwnedClaim =
    "UPDATE request_claims SET completed = 1 WHERE request_id = ?1 AND completed = 0 "
    "AND boot_id = ?2 AND pid = ?3 AND start_ticks = ?4 AND pid_ns = ?5";
constexpr const char* kReadPositions = "SELECT pipeline, global_row FROM serve_positions";
constexpr const char* kRememberPosition =
    "INSERT INTO serve_positions (pipeline, global_row) VALUES (?1, ?2) "
    "ON CONFLICT(pipeline) DO UPDATE SET global_row = excluded.global_row";
// Ids per query, well below SQLite's limit on parameters.
constexpr std::size_t kIdsPerQuery = 500;

Result<RequestOwner> owner_columns(const Statement& rows, int first) {
  auto boot = rows.column_text(first);
  auto pid = rows.column_i64(first + 1);
  auto ticks = rows.column_u64(first + 2);
  auto ns = rows.column_text(first + 3);
  auto renewed = rows.column_i64(first + 4);
  if (!boot) return sql_failure(boot.error());
  if (!pid) return sql_failure(pid.error());
  if (!ticks) return sql_failure(ticks.error());
  if (!ns) return sql_failure(ns.error());
  if (!renewed) return sql_failure(renewed.error());
  return RequestOwner{std::move(*boot), *pid, *ticks, std::move(*ns), *renewed};
}

// Whether `holder` is this process. A process that cannot tell who it is
// claims as nobody (an empty owner), and is that nobody when it finishes.
bool is_me(const RequestOwner& holder, const std::optional<RequestOwner>& me) {
  return holder == me.value_or(RequestOwner{});
}

// A claim nobody will complete: its process ran on an earlier boot, or is
// gone. An owner this process cannot look at in /proc (another pid
// namespace, an unreadable entry) is gone once it stops renewing its claims.
bool abandoned(const RequestOwner& holder, const std::optional<RequestOwner>& me,
               std::int64_t now) {
  if (is_me(holder, me)) return false;
  if (me && !holder.boot_id.empty() && holder.boot_id != me->boot_id) return true;
  return judge_request_owner(holder, now) == OwnerState::Gone;
}

struct ExistingClaim {
  bool completed = false;
  RequestOwner owner;
};

Result<std::optional<ExistingClaim>> claim_of(Connection& db, const std::string& request_id) {
  auto lease = db.cached(kClaimOf);
  if (!lease) return sql_failure(lease.error());
  Statement& stmt = **lease;
  if (auto bound = stmt.bind_text(1, request_id); !bound) return sql_failure(bound.error());
  auto row = stmt.step();
  if (!row) return sql_failure(row.error());
  if (!*row) return std::optional<ExistingClaim>{};
  auto completed = stmt.column_i64(0);
  if (!completed) return sql_failure(completed.error());
  auto owner = owner_columns(stmt, 1);
  if (!owner) return std::unexpected(std::move(owner.error()));
  return std::optional<ExistingClaim>(ExistingClaim{*completed != 0, std::move(*owner)});
}

Result<void> complete_claim(Connection& db, const std::string& request_id) {
  auto lease = db.cached(kCompleteClaim);
  if (!lease) return sql_failure(lease.error());
  Statement& stmt = **lease;
  util::sqlite::SqliteResult<void> done = stmt.bind_text(1, request_id);
  if (done) done = stmt.run();
  if (!done) return sql_failure(done.error());
  return {};
}

// The open claims on a stream, with their owners. Usually none or one: the
// claim check and the look at who holds a stream both read them here.
Result<std::vector<ClaimHolder>> open_claims_on(Connection& db, const std::string& stream_id) {
  auto lease = db.cached(kOpenClaimsOn);
  if (!lease) return sql_failure(lease.error());
  Statement& stmt = **lease;
  if (auto bound = stmt.bind_text(1, stream_id); !bound) return sql_failure(bound.error());
  std::vector<ClaimHolder> claims;
  for (;;) {
    auto row = stmt.step();
    if (!row) return sql_failure(row.error());
    if (!*row) return claims;
    auto id = stmt.column_text(0);
    if (!id) return sql_failure(id.error());
    auto owner = owner_columns(stmt, 1);
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto claimed = stmt.column_i64(6);
    if (!claimed) return sql_failure(claimed.error());
    claims.push_back(ClaimHolder{std::move(*id), std::move(*owner), *claimed});
  }
}

// True when a live run of another request holds the stream. Claims left by
// processes that are gone are completed on the way: nothing else would.
Result<bool> stream_held(Connection& db, const std::string& stream_id,
                         const std::optional<RequestOwner>& me, std::int64_t now) {
  auto claims = open_claims_on(db, stream_id);
  if (!claims) return std::unexpected(std::move(claims.error()));
  std::vector<std::string> left;
  for (ClaimHolder& claim : *claims) {
    if (!abandoned(claim.owner, me, now)) return true;
    left.push_back(std::move(claim.request_id));
  }
  for (const auto& id : left) {
    if (auto done = complete_claim(db, id); !done) return std::unexpected(std::move(done.error()));
  }
  return false;
}

Result<void> insert_claim(Connection& db, const std::string& request_id,
                          const std::string& stream_id, const std::optional<RequestOwner>& me,
                          bool completed, std::int64_t now) {
  auto lease = db.cached(kInsertClaim);
  if (!lease) return sql_failure(lease.error());
  Statement& stmt = **lease;
  const RequestOwner owner = me.value_or(RequestOwner{});
  util::sqlite::SqliteResult<void> done = stmt.bind_text(1, request_id);
  if (done) done = stmt.bind_text(2, stream_id);
  if (done) done = stmt.bind_text(3, owner.boot_id);
  if (done) done = stmt.bind_i64(4, owner.pid);
  if (done) done = stmt.bind_u64(5, owner.start_ticks);
  if (done) done = stmt.bind_i64(6, completed ? 1 : 0);
  if (done) done = stmt.bind_text(7, owner.pid_ns);
  if (done) done = stmt.bind_i64(8, now);
  if (done) done = stmt.run();
  if (!done) return sql_failure(done.error());
  return {};
}

// The claim's part of the transaction: the outcome, and whether to append.
Result<ClaimOutcome> settle_claim(Connection& db, const AppendRow& row,
                                  const std::string& request_id, ClaimStep step,
                                  const std::optional<RequestOwner>& me) {
  const std::int64_t now = util::now().seconds;
  auto existing = claim_of(db, request_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) {
    if (step == ClaimStep::Start || (*existing)->completed) return ClaimOutcome::Taken;
    // Finishing: this process's own run, or one whose process is gone.
    if (!is_me((*existing)->owner, me) && !abandoned((*existing)->owner, me, now)) {
      return ClaimOutcome::Taken;
    }
    if (auto done = complete_claim(db, request_id); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return ClaimOutcome::Claimed;
  }
  if (step == ClaimStep::Record) {
    if (auto inserted = insert_claim(db, request_id, row.stream_id, me, true, now); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    return ClaimOutcome::Claimed;
  }
  auto held = stream_held(db, row.stream_id, me, now);
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held) return ClaimOutcome::Busy;
  if (auto inserted =
          insert_claim(db, request_id, row.stream_id, me, step == ClaimStep::Finish, now);
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return ClaimOutcome::Claimed;
}

Result<void> read_claimed(Connection& db, std::span<const std::string> ids,
                          std::set<std::string>& out) {
  std::string sql = "SELECT request_id FROM request_claims WHERE request_id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  auto rows = db.prepare(sql);
  if (!rows) return sql_failure(rows.error());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto bound = rows->bind_text(static_cast<int>(i + 1), ids[i]); !bound) {
      return sql_failure(bound.error());
    }
  }
  for (;;) {
    auto row = rows->step();
    if (!row) return sql_failure(row.error());
    if (!*row) return {};
    auto id = rows->column_text(0);
    if (!id) return sql_failure(id.error());
    out.insert(std::move(*id));
  }
}

}  // namespace

Result<bool> has_table(Connection& db, const char* name) {
  auto stmt = db.prepare(kHasTable);
  if (!stmt) return sql_failure(stmt.error());
  if (auto bound = stmt->bind_text(1, name); !bound) return sql_failure(bound.error());
  auto row = stmt->step();
  if (!row) return sql_failure(row.error());
  auto count = stmt->column_u64(0);
  if (!count) return sql_failure(count.error());
  return *count > 0;
}

Result<ClaimedAppend> append_claiming(Connection& db, const AppendRow& row,
                                      const std::string& request_id, ClaimStep step,
                                      const std::optional<RequestOwner>& owner) {
  if (db.read_only()) {
    auto refused = util::sqlite::read_only_error();
    return sql_failure(refused);
  }
  auto tx = util::sqlite::Transaction::begin(db, "BEGIN IMMEDIATE");
  if (!tx) return sql_failure(tx.error());
  // From here every early return rolls back through the transaction's destructor.
  auto outcome = settle_claim(db, row, request_id, step, owner);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (*outcome != ClaimOutcome::Claimed) return ClaimedAppend{*outcome, 0};
  auto sequence = append_in_transaction(db, row);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  // A started run is never without the note a later start closes it by,
  // should this process die.
  if (step == ClaimStep::Start && owner) {
    if (auto noted = record_request_owner(db, run_owner_key(row.stream_id, request_id), *owner);
        !noted) {
      return std::unexpected(std::move(noted.error()));
    }
  }
  if (auto committed = tx->commit(); !committed) return sql_failure(committed.error());
  return ClaimedAppend{ClaimOutcome::Claimed, *sequence};
}

Result<void> complete_owned_claim(Connection& db, const std::string& request_id,
                                  const RequestOwner& owner) {
  // Writes come only on a writable open, which made the table.
  auto lease = db.cached(kCompleteOwnedClaim);
  if (!lease) return sql_failure(lease.error());
  Statement& stmt = **lease;
  util::sqlite::SqliteResult<void> done = stmt.bind_text(1, request_id);
  if (done) done = stmt.bind_text(2, owner.boot_id);
  if (done) done = stmt.bind_i64(3, owner.pid);
  if (done) done = stmt.bind_u64(4, owner.start_ticks);
  if (done) done = stmt.bind_text(5, owner.pid_ns);
  if (done) done = stmt.run();
  if (!done) return sql_failure(done.error());
  return {};
}

Result<std::set<std::string>> claimed_requests(Connection& db,
                                               const std::vector<std::string>& request_ids) {
  std::set<std::string> claimed;
  if (request_ids.empty()) return claimed;
  auto present = has_table(db, "request_claims");
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return claimed;
  std::span<const std::string> ids(request_ids);
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerQuery) {
    auto chunk = ids.subspan(at, std::min(kIdsPerQuery, ids.size() - at));
    if (auto read = read_claimed(db, chunk, claimed); !read) return std::unexpected(read.error());
  }
  return claimed;
}

Result<std::map<std::string, std::uint64_t>> serve_positions(Connection& db) {
  std::map<std::string, std::uint64_t> positions;
  auto present = has_table(db, "serve_positions");
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return positions;
  auto rows = db.prepare(kReadPositions);
  if (!rows) return sql_failure(rows.error());
  for (;;) {
    auto row = rows->step();
    if (!row) return sql_failure(row.error());
    if (!*row) return positions;
    auto name = rows->column_text(0);
    auto at = rows->column_u64(1);
    if (!name) return sql_failure(name.error());
    if (!at) return sql_failure(at.error());
    positions[std::move(*name)] = *at;
  }
}

Result<void> remember_serve_positions(Connection& db,
                                      const std::map<std::string, std::uint64_t>& positions) {
  if (positions.empty()) return {};
  auto tx = util::sqlite::Transaction::begin(db, "BEGIN IMMEDIATE");
  if (!tx) return sql_failure(tx.error());
  auto stmt = db.prepare(kRememberPosition);
  if (!stmt) return sql_failure(stmt.error());
  for (const auto& [pipeline, row] : positions) {
    util::sqlite::SqliteResult<void> done = stmt->bind_text(1, pipeline);
    if (done) done = stmt->bind_u64(2, row);
    if (done) done = stmt->run();
    if (!done) return sql_failure(done.error());
    if (auto again = stmt->reset(); !again) return sql_failure(again.error());
  }
  if (auto committed = tx->commit(); !committed) return sql_failure(committed.error());
  return {};
}

Result<std::optional<ClaimHolder>> stream_claim_holder(Connection& db, const std::string& stream_id,
                                                       const RequestOwner& me) {
  // A read-only open may lack the table, and then knows no claim.
  if (db.read_only()) return std::optional<ClaimHolder>{};
  auto claims = open_claims_on(db, stream_id);
  if (!claims) return std::unexpected(std::move(claims.error()));
  for (ClaimHolder& claim : *claims) {
    if (claim.owner != me) return std::optional<ClaimHolder>(std::move(claim));
  }
  return std::optional<ClaimHolder>{};
}

}  // namespace kavo::events::store::detail
