// The owners of pending requests, kept beside the log in `request_owners`. A
// store opened read-only may lack the table: it then records nothing and knows
// no owner, which makes every pending request an orphan, as before owners were
// kept.
#include <algorithm>
#include <span>

#include "events/store/sqlite_store_work.hpp"

namespace kavo::events::store::detail {
namespace {

using util::sqlite::Connection;

constexpr const char* kHasOwnersTable =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'request_owners'";
constexpr const char* kRecordOwner =
    "INSERT OR REPLACE INTO request_owners (request_id, boot_id, pid, start_ticks) "
    "VALUES (?1, ?2, ?3, ?4)";
// Ids per query, well below SQLite's limit on parameters.
constexpr std::size_t kIdsPerQuery = 500;

Result<bool> has_owners_table(Connection& db) {
  auto stmt = db.prepare(kHasOwnersTable);
  if (!stmt) return sql_failure(stmt.error());
  auto row = stmt->step();
  if (!row) return sql_failure(row.error());
  auto count = stmt->column_u64(0);
  if (!count) return sql_failure(count.error());
  return *count > 0;
}

Result<void> read_owners(Connection& db, std::span<const std::string> ids,
                         std::map<std::string, RequestOwner>& out) {
  std::string sql =
      "SELECT request_id, boot_id, pid, start_ticks FROM request_owners WHERE request_id IN (";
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
    auto boot = rows->column_text(1);
    auto pid = rows->column_i64(2);
    auto ticks = rows->column_u64(3);
    if (!id) return sql_failure(id.error());
    if (!boot) return sql_failure(boot.error());
    if (!pid) return sql_failure(pid.error());
    if (!ticks) return sql_failure(ticks.error());
    out[std::move(*id)] = RequestOwner{std::move(*boot), *pid, *ticks};
  }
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
  if (bound) bound = stmt->run();
  if (!bound) return sql_failure(bound.error());
  return {};
}

Result<std::map<std::string, RequestOwner>> request_owners(
    Connection& db, const std::vector<std::string>& request_ids) {
  std::map<std::string, RequestOwner> owners;
  if (request_ids.empty()) return owners;
  auto present = has_owners_table(db);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return owners;
  std::span<const std::string> ids(request_ids);
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerQuery) {
    auto chunk = ids.subspan(at, std::min(kIdsPerQuery, ids.size() - at));
    if (auto read = read_owners(db, chunk, owners); !read) return std::unexpected(read.error());
  }
  return owners;
}

}  // namespace kavo::events::store::detail
