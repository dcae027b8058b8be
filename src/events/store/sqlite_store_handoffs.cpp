// Hand-overs of requests, kept beside the log in `request_handoffs`: a
// process that asks through a channel it does not run notes the request
// there before publishing it, and a process running that channel takes the
// note, once, and sends the request for it. The note outlives the asker, so a
// process starting later still sees what was left to it.
#include "events/store/sqlite_store_work.hpp"

namespace kavo::events::store::detail {
namespace {

using util::sqlite::Connection;

constexpr const char* kHandOver =
    "INSERT OR REPLACE INTO request_handoffs (request_id, channel, taken) VALUES (?1, ?2, 0)";
// The update is the take: of two processes only one changes the row.
constexpr const char* kTake =
    "UPDATE request_handoffs SET taken = 1 WHERE request_id = ?1 AND channel = ?2 AND taken = 0 "
    "RETURNING request_id";
constexpr const char* kUntaken =
    "SELECT request_id FROM request_handoffs WHERE channel = ?1 AND taken = 0 ORDER BY rowid";

}  // namespace

Result<void> hand_over_request(Connection& db, const std::string& request_id,
                               const std::string& channel) {
  auto stmt = prepare_with_texts(db, kHandOver, {&request_id, &channel});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto done = stmt->run(); !done) return sql_failure(done.error());
  return {};
}

Result<bool> take_handed_request(Connection& db, const std::string& request_id,
                                 const std::string& channel) {
  auto stmt = prepare_with_texts(db, kTake, {&request_id, &channel});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return sql_failure(row.error());
  const bool taken = *row;
  if (auto done = stmt->run(); !done) return sql_failure(done.error());
  return taken;
}

Result<std::vector<std::string>> handed_requests(Connection& db, const std::string& channel) {
  std::vector<std::string> ids;
  auto present = has_table(db, "request_handoffs");
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return ids;
  auto rows = prepare_with_texts(db, kUntaken, {&channel});
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (;;) {
    auto row = rows->step();
    if (!row) return sql_failure(row.error());
    if (!*row) return ids;
    auto id = rows->column_text(0);
    if (!id) return sql_failure(id.error());
    ids.push_back(std::move(*id));
  }
}

}  // namespace kavo::events::store::detail
