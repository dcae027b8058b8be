// The owners of pending requests, kept beside the log in `request_owners`. A
// store opened read-only may lack the table: it then records nothing and knows
// no owner, which makes every pending request an orphan, as before owners were
// kept. It may also lack the namespace and renewal columns: its notes then
// name no namespace and no renewal.
#include <algorithm>
#include <span>

#include "events/store/request_claim.hpp"
#include "events/store/sqlite_store_work.hpp"
#include "util/time/time.hpp"

namespace kavo::events::store::detail {
namespace {

using util::sqlite::Connection;

constexpr const char* kOwnersTable =
    "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
    "'request_owners'), (SELECT COUNT(*) FROM pragma_table_info('request_owners') WHERE name = "
    "'pid_ns'), (SELECT COUNT(*) FROM pragma_table_info('request_owners') WHERE name = "
    "'renewed_at')";
constexpr const char* kRecordOwner =
    "INSERT OR REPLACE INTO request_owners (request_id, boot_id, pid, start_ticks, pid_ns, "
    "renewed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kOwnerColumns = "SELECT request_id, boot_id, pid, start_ticks, ";
// The key range of one prefix: from the prefix up to (not including) the
// prefix with its last byte raised, so the primary key's index serves it.
constexpr const char* kInRange = " FROM request_owners WHERE request_id >= ?1 AND request_id < ?2";
// Removes the row only while it still names that owner: of two processes
// settling the same record, one sees the row go.
constexpr const char* kForgetOwner =
    "DELETE FROM request_owners WHERE request_id = ?1 AND boot_id = ?2 AND pid = ?3 "
    "AND start_ticks = ?4 AND pid_ns = ?5 RETURNING request_id";
constexpr const char* kForgetNote = "DELETE FROM request_owners WHERE request_id = ?1";
constexpr const char* kForgetHandoff = "DELETE FROM request_handoffs WHERE request_id = ?1";
constexpr const char* kIsAnswered = "SELECT 1 FROM request_claims WHERE request_id = ?1";
// Ids per query, well below SQLite's limit on parameters.
constexpr std::size_t kIdsPerQuery = 500;

// The columns a table made by an older version may lack, as read-only opens
// find them (a writable open adds them).
struct OwnersTable {
  bool present = false;
  bool pid_ns = false;
  bool renewed_at = false;
};

Result<OwnersTable> owners_table(Connection& db) {
  auto stmt = db.prepare(kOwnersTable);
  if (!stmt) return sql_failure(stmt.error());
  auto row = stmt->step();
  if (!row) return sql_failure(row.error());
  auto table = stmt->column_u64(0);
  if (!table) return sql_failure(table.error());
  auto ns = stmt->column_u64(1);
  if (!ns) return sql_failure(ns.error());
  auto renewed = stmt->column_u64(2);
  if (!renewed) return sql_failure(renewed.error());
  return OwnersTable{*table > 0, *ns > 0, *renewed > 0};
}

// The columns of a note, the namespace read as empty and the renewal as none
// where the table lacks them.
std::string select_owners(OwnersTable table) {
  return std::string(kOwnerColumns) + (table.pid_ns ? "pid_ns" : "''") + ", " +
         (table.renewed_at ? "renewed_at" : "0");
}

Result<void> read_owner_rows(util::sqlite::Statement& rows,
                             std::map<std::string, RequestOwner>& out) {
  for (;;) {
    auto row = rows.step();
    if (!row) return sql_failure(row.error());
    if (!*row) return {};
    auto id = rows.column_text(0);
    auto boot = rows.column_text(1);
    auto pid = rows.column_i64(2);
    auto ticks = rows.column_u64(3);
    auto ns = rows.column_text(4);
    auto renewed = rows.column_i64(5);
    if (!id) return sql_failure(id.error());
    if (!renewed) return sql_failure(renewed.error());
    if (!boot) return sql_failure(boot.error());
    if (!pid) return sql_failure(pid.error());
    if (!ticks) return sql_failure(ticks.error());
    if (!ns) return sql_failure(ns.error());
    out[std::move(*id)] = RequestOwner{std::move(*boot), *pid, *ticks, std::move(*ns), *renewed};
  }
}

Result<void> read_owners(Connection& db, OwnersTable table, std::span<const std::string> ids,
                         std::map<std::string, RequestOwner>& out) {
  std::string sql = select_owners(table) + " FROM request_owners WHERE request_id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  auto rows = db.prepare(sql);
  if (!rows) return sql_failure(rows.error());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto bound = rows->bind_text(static_cast<int>(i + 1), ids[i]); !bound) {
      return sql_failure(bound.error());
    }
  }
  return read_owner_rows(*rows, out);
}

}  // namespace

Result<void> record_request_owner(Connection& db, const std::string& request_id,
                                  const RequestOwner& owner) {
  auto stmt = db.prepare(kRecordOwner);
  if (!stmt) return sql_failure(stmt.error());
  util::sqlite::SqliteResult<void> bound = stmt->bind_text(1, request_id);
  if (bound) bound = stmt->bind_text(2, owner.boot_id);
  if (bound) bound = stmt->bind_i64(3, owner.pid);
  if (bound) bound = stmt->bind_u64(4, owner.start_ticks);
  if (bound) bound = stmt->bind_text(5, owner.pid_ns);
  // A note is as fresh as its writing.
  if (bound) bound = stmt->bind_i64(6, util::now().seconds);
  if (bound) bound = stmt->run();
  if (!bound) return sql_failure(bound.error());
  return {};
}

Result<std::map<std::string, RequestOwner>> request_owners(
    Connection& db, const std::vector<std::string>& request_ids) {
  std::map<std::string, RequestOwner> owners;
  if (request_ids.empty()) return owners;
  auto table = owners_table(db);
  if (!table) return std::unexpected(std::move(table.error()));
  if (!table->present) return owners;
  std::span<const std::string> ids(request_ids);
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerQuery) {
    auto chunk = ids.subspan(at, std::min(kIdsPerQuery, ids.size() - at));
    if (auto read = read_owners(db, *table, chunk, owners); !read) {
      return std::unexpected(read.error());
    }
  }
  return owners;
}

Result<std::map<std::string, RequestOwner>> request_owners_with_prefix(Connection& db,
                                                                       const std::string& prefix) {
  std::map<std::string, RequestOwner> owners;
  if (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) return owners;
  auto table = owners_table(db);
  if (!table) return std::unexpected(std::move(table.error()));
  if (!table->present) return owners;
  if (prefix.empty()) {
    auto rows = db.prepare(select_owners(*table) + " FROM request_owners");
    if (!rows) return sql_failure(rows.error());
    if (auto read = read_owner_rows(*rows, owners); !read) return std::unexpected(read.error());
    return owners;
  }
  std::string end = prefix;
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  auto rows = db.prepare(select_owners(*table) + kInRange);
  if (!rows) return sql_failure(rows.error());
  util::sqlite::SqliteResult<void> bound = rows->bind_text(1, prefix);
  if (bound) bound = rows->bind_text(2, end);
  if (!bound) return sql_failure(bound.error());
  if (auto read = read_owner_rows(*rows, owners); !read) return std::unexpected(read.error());
  return owners;
}

Result<bool> forget_request_owner(Connection& db, const std::string& request_id,
                                  const RequestOwner& owner) {
  auto stmt = db.prepare(kForgetOwner);
  if (!stmt) return sql_failure(stmt.error());
  util::sqlite::SqliteResult<void> bound = stmt->bind_text(1, request_id);
  if (bound) bound = stmt->bind_text(2, owner.boot_id);
  if (bound) bound = stmt->bind_i64(3, owner.pid);
  if (bound) bound = stmt->bind_u64(4, owner.start_ticks);
  if (bound) bound = stmt->bind_text(5, owner.pid_ns);
  if (!bound) return sql_failure(bound.error());
  auto row = stmt->step();
  if (!row) return sql_failure(row.error());
  const bool removed = *row;
  if (auto done = stmt->run(); !done) return sql_failure(done.error());
  return removed;
}

namespace {

Result<void> run_with_id(Connection& db, const char* sql, const std::string& request_id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return sql_failure(stmt.error());
  util::sqlite::SqliteResult<void> done = stmt->bind_text(1, request_id);
  if (done) done = stmt->run();
  if (!done) return sql_failure(done.error());
  return {};
}

Result<bool> has_row(Connection& db, const char* sql, const std::string& request_id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return sql_failure(stmt.error());
  if (auto bound = stmt->bind_text(1, request_id); !bound) return sql_failure(bound.error());
  auto row = stmt->step();
  if (!row) return sql_failure(row.error());
  return *row;
}

}  // namespace

Result<void> forget_request_notes(Connection& db, const std::string& request_id) {
  auto tx = util::sqlite::Transaction::begin(db, "BEGIN IMMEDIATE");
  if (!tx) return sql_failure(tx.error());
  if (auto gone = run_with_id(db, kForgetNote, request_id); !gone) return gone;
  if (auto gone = run_with_id(db, kForgetHandoff, request_id); !gone) return gone;
  if (auto committed = tx->commit(); !committed) return sql_failure(committed.error());
  return {};
}

Result<bool> adopt_request(Connection& db, const std::string& request_id, const RequestOwner& me,
                           std::int64_t now) {
  // The answer and the asker are looked at and the note written under one
  // write lock, so two processes starting together cannot both take it.
  auto tx = util::sqlite::Transaction::begin(db, "BEGIN IMMEDIATE");
  if (!tx) return sql_failure(tx.error());
  auto answered = has_row(db, kIsAnswered, answer_claim_key(request_id));
  if (!answered) return std::unexpected(std::move(answered.error()));
  if (*answered) return false;
  auto owners = request_owners(db, {request_id});
  if (!owners) return std::unexpected(std::move(owners.error()));
  if (auto noted = owners->find(request_id); noted != owners->end() && !(noted->second == me) &&
                                             judge_request_owner(noted->second, now) ==
                                                 OwnerState::Alive) {
    return false;
  }
  if (auto noted = record_request_owner(db, request_id, me); !noted) {
    return std::unexpected(std::move(noted.error()));
  }
  if (auto committed = tx->commit(); !committed) return sql_failure(committed.error());
  return true;
}

}  // namespace kavo::events::store::detail
