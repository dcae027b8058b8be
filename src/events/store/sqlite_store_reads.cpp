// Reading events back: one SELECT per call, every row's JSON read as one event;
// the first row that cannot be read fails the whole call.
#include "events/event_json_read.hpp"
#include "events/store/sqlite_store_work.hpp"

namespace kavo::events::store::detail {
namespace {

using util::sqlite::Connection;
using util::sqlite::Statement;

constexpr const char* kReadStream =
    "SELECT data, sequence FROM events WHERE stream_id = ?1 AND sequence >= ?2 ORDER BY sequence "
    "ASC";
constexpr const char* kReadAll =
    "SELECT id, data, sequence FROM events WHERE id > ?1 ORDER BY id ASC LIMIT ?2";
constexpr const char* kFindUnanswered =
    "SELECT i.data FROM events i\n"
    "                     WHERE i.kind_tag = ?1\n"
    "                       AND i.correlation_id IS NOT NULL\n"
    "                       AND NOT EXISTS (\n"
    "                           SELECT 1 FROM events c\n"
    "                           WHERE c.kind_tag = ?2\n"
    "                             AND c.correlation_id = i.correlation_id\n"
    "                       )\n"
    "                     ORDER BY i.id ASC";

Result<Event> parse_data(std::string_view data) {
  auto event = parse_event_json(data);
  if (!event) return std::unexpected(StoreError::serialization(event.error().display()));
  return std::move(*event);
}

// Reads the `data` column at `data_index` as an event and, when given, puts the
// `sequence` column at `sequence_index` into it. Columns are read before the
// JSON, so a row bad in both ways reports the column.
Result<Event> read_event(const Statement& rows, int data_index,
                         std::optional<int> sequence_index) {
  auto data = rows.column_text_view(data_index);
  if (!data) return sql_failure(data.error());
  std::optional<std::uint64_t> sequence;
  if (sequence_index) {
    auto column = rows.column_u64(*sequence_index);
    if (!column) return sql_failure(column.error());
    sequence = *column;
  }
  auto event = parse_data(*data);
  if (event && sequence) event->sequence = *sequence;
  return event;
}

}  // namespace

Result<std::vector<Event>> read_stream(Connection& db, const std::string& stream_id,
                                       std::uint64_t from_seq) {
  auto rows = db.prepare(kReadStream);
  if (!rows) return sql_failure(rows.error());
  util::sqlite::SqliteResult<void> bound = rows->bind_text(1, stream_id);
  if (bound) bound = rows->bind_u64(2, from_seq);
  if (!bound) return sql_failure(bound.error());
  std::vector<Event> events;
  for (;;) {
    auto row = rows->step();
    if (!row) return sql_failure(row.error());
    if (!*row) return events;
    auto event = read_event(*rows, 0, 1);
    if (!event) return std::unexpected(std::move(event.error()));
    events.push_back(std::move(*event));
  }
}

Result<std::vector<std::pair<std::uint64_t, Event>>> read_all_with_global_seq(
    Connection& db, std::uint64_t from_global_seq, std::uint64_t limit) {
  auto rows = db.prepare(kReadAll);
  if (!rows) return sql_failure(rows.error());
  util::sqlite::SqliteResult<void> bound = rows->bind_u64(1, from_global_seq);
  if (bound) bound = rows->bind_u64(2, limit);
  if (!bound) return sql_failure(bound.error());
  std::vector<std::pair<std::uint64_t, Event>> events;
  for (;;) {
    auto row = rows->step();
    if (!row) return sql_failure(row.error());
    if (!*row) return events;
    auto id = rows->column_u64(0);
    if (!id) return sql_failure(id.error());
    auto event = read_event(*rows, 1, 2);
    if (!event) return std::unexpected(std::move(event.error()));
    events.emplace_back(*id, std::move(*event));
  }
}

Result<std::vector<Event>> find_unanswered(Connection& db, const std::string& request_kind_tag,
                                           const std::string& reply_kind_tag) {
  auto rows = db.prepare(kFindUnanswered);
  if (!rows) return sql_failure(rows.error());
  util::sqlite::SqliteResult<void> bound = rows->bind_text(1, request_kind_tag);
  if (bound) bound = rows->bind_text(2, reply_kind_tag);
  if (!bound) return sql_failure(bound.error());
  std::vector<Event> events;
  for (;;) {
    auto row = rows->step();
    if (!row) return sql_failure(row.error());
    if (!*row) return events;
    auto event = read_event(*rows, 0, std::nullopt);
    if (!event) return std::unexpected(std::move(event.error()));
    events.push_back(std::move(*event));
  }
}

}  // namespace kavo::events::store::detail
