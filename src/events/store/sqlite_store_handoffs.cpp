// Hand-overs of requests, kept beside the log in `request_handoffs`: a
// process that asks through a channel it does not run notes the request
// there before publishing it, and a process running that channel takes the
// note, once, and sends the request for it. The note outlives the asker, so a
// process starting later still sees what was left to it. `taken` is 0 until a
// process takes the note, 1 while it sends, 2 once the chat has the message:
// a process that takes the channel's address after the sender died sends
// again what never reached the chat, and only that.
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
constexpr const char* kTakeUnsent =
    "UPDATE request_handoffs SET taken = 1 WHERE request_id = ?1 AND channel = ?2 AND taken < 2 "
    "RETURNING request_id";
constexpr const char* kSent =
    "UPDATE request_handoffs SET taken = 2 WHERE request_id = ?1 AND channel = ?2";
constexpr const char* kHanded =
    "SELECT 1 FROM request_handoffs WHERE request_id = ?1 AND channel = ?2";
constexpr const char* kUnsent =
    "SELECT request_id FROM request_handoffs WHERE channel = ?1 AND taken < 2 ORDER BY rowid";

// Whether the statement yields a row.
Result<bool> yields_row(Connection& db, const char* sql, const std::string& request_id,
                        const std::string& channel) {
  auto stmt = prepare_with_texts(db, sql, {&request_id, &channel});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return sql_failure(row.error());
  const bool found = *row;
  if (auto done = stmt->run(); !done) return sql_failure(done.error());
  return found;
}

}  // namespace

Result<void> hand_over_request(Connection& db, const std::string& request_id,
                               const std::string& channel) {
  auto stmt = prepare_with_texts(db, kHandOver, {&request_id, &channel});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto done = stmt->run(); !done) return sql_failure(done.error());
  return {};
}

Result<bool> take_handed_request(Connection& db, const std::string& request_id,
                                 const std::string& channel, HandedTake which) {
  return yields_row(db, which == HandedTake::Unsent ? kTakeUnsent : kTake, request_id, channel);
}

Result<void> note_handed_request_sent(Connection& db, const std::string& request_id,
                                      const std::string& channel) {
  auto stmt = prepare_with_texts(db, kSent, {&request_id, &channel});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto done = stmt->run(); !done) return sql_failure(done.error());
  return {};
}

Result<bool> is_handed_over(Connection& db, const std::string& request_id,
                            const std::string& channel) {
  auto present = has_table(db, "request_handoffs");
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return false;
  return yields_row(db, kHanded, request_id, channel);
}

Result<std::vector<std::string>> handed_requests(Connection& db, const std::string& channel) {
  std::vector<std::string> ids;
  auto present = has_table(db, "request_handoffs");
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return ids;
  auto rows = prepare_with_texts(db, kUnsent, {&channel});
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
