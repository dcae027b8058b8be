// Counters, listings and the checkpoint: questions about the log that read no
// event JSON.
#include "events/store/sqlite_store_work.hpp"

namespace kavo::events::store::detail {
namespace {

using util::sqlite::Connection;
using util::sqlite::Statement;

constexpr const char* kMaxGlobalSeq = "SELECT COALESCE(MAX(id), 0) FROM events";
constexpr const char* kLastSequence =
    "SELECT COALESCE(MAX(sequence), 0) FROM events WHERE stream_id = ?1";
constexpr const char* kCount = "SELECT COUNT(*) FROM events WHERE stream_id = ?1";
constexpr const char* kCountKind =
    "SELECT COUNT(*) FROM events WHERE stream_id = ?1 AND kind_tag = ?2";
constexpr const char* kListStreams =
    "SELECT stream_id, COUNT(*) FROM events GROUP BY stream_id ORDER BY stream_id";
constexpr const char* kListStreamHeads = "SELECT stream_id FROM stream_heads ORDER BY stream_id";
constexpr const char* kCheckpoint = "PRAGMA wal_checkpoint(PASSIVE);";

// An aggregate without grouping: exactly one row, its first column unsigned.
Result<std::uint64_t> single_number(Connection& db, const char* sql,
                                    std::initializer_list<const std::string*> texts) {
  auto stmt = prepare_with_texts(db, sql, texts);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return sql_failure(row.error());
  if (!*row) return 0;
  auto value = stmt->column_u64(0);
  if (!value) return sql_failure(value.error());
  return *value;
}

}  // namespace

// Prepares the statement and binds the texts as ?1, ?2, ... after checking that
// the statement expects exactly that many.
Result<Statement> prepare_with_texts(Connection& db, const char* sql,
                                     std::initializer_list<const std::string*> texts) {
  auto stmt = db.prepare(sql);
  if (!stmt) return sql_failure(stmt.error());
  if (auto counted = stmt->expect_parameter_count(static_cast<int>(texts.size())); !counted) {
    return sql_failure(counted.error());
  }
  int index = 1;
  for (const std::string* text : texts) {
    if (auto bound = stmt->bind_text(index++, *text); !bound) return sql_failure(bound.error());
  }
  return std::move(*stmt);
}

Result<std::uint64_t> max_global_seq(Connection& db) {
  return single_number(db, kMaxGlobalSeq, {});
}

Result<std::uint64_t> last_sequence(Connection& db, const std::string& stream_id) {
  return single_number(db, kLastSequence, {&stream_id});
}

Result<std::uint64_t> count(Connection& db, const std::string& stream_id,
                            const std::optional<std::string>& kind_tag) {
  if (!kind_tag) return single_number(db, kCount, {&stream_id});
  return single_number(db, kCountKind, {&stream_id, &*kind_tag});
}

Result<std::vector<std::pair<std::string, std::uint64_t>>> list_streams(Connection& db) {
  auto stmt = prepare_with_texts(db, kListStreams, {});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::pair<std::string, std::uint64_t>> streams;
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql_failure(row.error());
    if (!*row) return streams;
    auto stream_id = stmt->column_text(0);
    if (!stream_id) return sql_failure(stream_id.error());
    auto events = stmt->column_u64(1);
    if (!events) return sql_failure(events.error());
    streams.emplace_back(std::move(*stream_id), *events);
  }
}

Result<std::vector<std::string>> list_stream_heads(Connection& db) {
  auto stmt = prepare_with_texts(db, kListStreamHeads, {});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::string> heads;
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql_failure(row.error());
    if (!*row) return heads;
    auto stream_id = stmt->column_text(0);
    if (!stream_id) return sql_failure(stream_id.error());
    heads.push_back(std::move(*stream_id));
  }
}

// The result row (busy flag, frames in the log, frames copied) is not read: a
// partial checkpoint is still a success. SQLite answers a checkpoint on a
// read-only connection with an empty success; it wrote nothing, so it fails.
Result<void> checkpoint(Connection& db) {
  if (db.read_only()) {
    auto refused = util::sqlite::read_only_error();
    return sql_failure(refused);
  }
  auto stmt = db.prepare(kCheckpoint);
  if (!stmt) return sql_failure(stmt.error());
  auto row = stmt->step();
  if (!row) return sql_failure(row.error());
  return {};
}

}  // namespace kavo::events::store::detail
