// Reading events back: one SELECT per call (a run's rows: their ids, then each
// row), every row's JSON read as one event; the first row that cannot be read
// fails the whole call.
#include <algorithm>
#include <type_traits>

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
// The ids of a run's rows: its stream and the range of its step sub-streams
// ("<run>:step:" up to "<run>:step;", ';' following ':'), each from the stream
// index alone. The unary `+` keeps the planner off a row-id range scan of the
// whole table for `id > ?`. The ids are ordered here, not in SQL: ordering the
// union there builds and drops two temporary B-trees, each with its own page
// cache, on every read.
constexpr const char* kRunRowIds =
    "SELECT id FROM events WHERE stream_id = ?1 AND +id > ?4 "
    "UNION ALL "
    "SELECT id FROM events WHERE stream_id >= ?2 AND stream_id < ?3 AND +id > ?4";
// The same ids when few rows of the whole log lie after the cursor (a client
// following a run): the row-id range from the cursor on is read, whatever the
// run held before it. The unary `+`s keep the planner off the stream index,
// which would walk every row the run ever had.
constexpr const char* kRunRowIdsNearTheEnd =
    "SELECT id FROM events WHERE id > ?4 "
    "AND (+stream_id = ?1 OR (+stream_id >= ?2 AND +stream_id < ?3))";
// Up to how many rows of the log after the cursor the range is read instead.
constexpr std::uint64_t kNearTheEnd = 4096;
// Over idx_events_stream_seq: only the stream's rows after the sequence are
// looked at, whatever the log holds besides. The unary `+` keeps the planner
// off the kind index, which would walk every request of every stream.
constexpr const char* kStreamRequests =
    "SELECT id, data, sequence FROM events WHERE stream_id = ?1 AND sequence > ?2 "
    "AND +kind_tag = 'pipeline_requested' AND id <= ?3 ORDER BY sequence LIMIT ?4";
constexpr const char* kReadRowById = "SELECT data, sequence FROM events WHERE id = ?1";
constexpr const char* kReadApprovalEvents =
    "SELECT data, sequence FROM events WHERE json_extract(data,'$.kind.data.approval_id') = ?1 "
    "AND kind_tag IN ('approval_requested','approval_granted','approval_denied') ORDER BY id";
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

// Reserving more than this up front is left to the vector's own growth: a
// hint that large is more likely a stream with holes in its sequence than
// one that long, and the reservation would sit unused.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 16;

static_assert(std::is_nothrow_move_constructible_v<Event>,
              "a result vector that outgrows its reservation must move its events, not copy them");

// Reads the current row's `data` column at `data_index` into `event` (a fresh
// default Event in its final place in the result, so it is never moved), then
// puts the `sequence` column at `sequence_index` into it when given. The data
// column is read in place (valid until the next step). Columns are read before
// the JSON, so a row bad in both ways reports the column.
Result<void> read_event(const Statement& rows, int data_index, std::optional<int> sequence_index,
                        Event& event) {
  auto data = rows.column_text_view(data_index);
  if (!data) return sql_failure(data.error());
  std::optional<std::uint64_t> sequence;
  if (sequence_index) {
    auto column = rows.column_u64(*sequence_index);
    if (!column) return sql_failure(column.error());
    sequence = *column;
  }
  if (auto read = parse_event_json_into(*data, event); !read) {
    return std::unexpected(StoreError::serialization(read.error().display()));
  }
  if (sequence) event.sequence = *sequence;
  return {};
}

// Steps through every row of `rows` (data in column 0, the sequence at
// `sequence_index` when given), appending each event to `events`.
Result<std::vector<Event>> collect_events(Statement& rows, std::optional<int> sequence_index,
                                          std::vector<Event> events) {
  for (;;) {
    auto row = rows.step();
    if (!row) return sql_failure(row.error());
    if (!*row) return events;
    auto kept = read_event(rows, 0, sequence_index, events.emplace_back());
    if (!kept) return std::unexpected(std::move(kept.error()));
  }
}

// The same for rows of (id, data, sequence), each event with its row id.
Result<std::vector<std::pair<std::uint64_t, Event>>> collect_numbered_events(
    Statement& rows, std::vector<std::pair<std::uint64_t, Event>> events) {
  for (;;) {
    auto row = rows.step();
    if (!row) return sql_failure(row.error());
    if (!*row) return events;
    auto id = rows.column_u64(0);
    if (!id) return sql_failure(id.error());
    auto kept = read_event(rows, 1, 2, events.emplace_back(*id, Event{}).second);
    if (!kept) return std::unexpected(std::move(kept.error()));
  }
}

// How many rows a read of `stream_id` from `from_seq` will likely return: the
// stream's sequences run 1, 2, 3... so its last one bounds them. Only a
// capacity hint; 0 when it cannot be told (the read itself reports failures).
std::size_t expected_stream_rows(Connection& db, const std::string& stream_id,
                                 std::uint64_t from_seq) {
  auto last = last_sequence(db, stream_id);
  if (!last) return 0;
  const std::uint64_t first = std::max<std::uint64_t>(from_seq, 1);
  if (*last < first) return 0;
  return static_cast<std::size_t>(std::min(*last - first + 1, kMaxReserve));
}

// The same for a read of every stream after row `from_global_seq`: row ids only
// grow, so the highest one bounds the rows (and `limit` bounds them too).
std::size_t expected_rows_after(Connection& db, std::uint64_t from_global_seq,
                                std::uint64_t limit) {
  auto last = max_global_seq(db);
  if (!last || *last <= from_global_seq) return 0;
  return static_cast<std::size_t>(std::min({*last - from_global_seq, limit, kMaxReserve}));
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
  events.reserve(expected_stream_rows(db, stream_id, from_seq));
  return collect_events(*rows, 1, std::move(events));
}

Result<std::vector<std::pair<std::uint64_t, Event>>> read_all_with_global_seq(
    Connection& db, std::uint64_t from_global_seq, std::uint64_t limit) {
  auto rows = db.prepare(kReadAll);
  if (!rows) return sql_failure(rows.error());
  util::sqlite::SqliteResult<void> bound = rows->bind_u64(1, from_global_seq);
  if (bound) bound = rows->bind_u64(2, limit);
  if (!bound) return sql_failure(bound.error());
  std::vector<std::pair<std::uint64_t, Event>> events;
  events.reserve(expected_rows_after(db, from_global_seq, limit));
  return collect_numbered_events(*rows, std::move(events));
}

Result<std::vector<std::pair<std::uint64_t, Event>>> read_run_with_global_seq(
    Connection& db, const std::string& run_id, std::uint64_t from_global_seq, std::uint64_t limit) {
  std::vector<std::pair<std::uint64_t, Event>> events;
  if (limit == 0) return events;
  // One read transaction for both statements: one snapshot, and one round of
  // file locking instead of one per row.
  auto snapshot = util::sqlite::Transaction::begin(db, "BEGIN");
  if (!snapshot) return sql_failure(snapshot.error());
  auto last = max_global_seq(db);
  if (!last) return std::unexpected(std::move(last.error()));
  const bool near_the_end = *last <= from_global_seq || *last - from_global_seq <= kNearTheEnd;
  auto listed = db.prepare(near_the_end ? kRunRowIdsNearTheEnd : kRunRowIds);
  if (!listed) return sql_failure(listed.error());
  util::sqlite::SqliteResult<void> bound = listed->bind_text(1, run_id);
  if (bound) bound = listed->bind_text(2, run_id + ":step:");
  if (bound) bound = listed->bind_text(3, run_id + ":step;");
  if (bound) bound = listed->bind_u64(4, from_global_seq);
  if (!bound) return sql_failure(bound.error());
  std::vector<std::uint64_t> ids;
  for (;;) {
    auto row = listed->step();
    if (!row) return sql_failure(row.error());
    if (!*row) break;
    auto id = listed->column_u64(0);
    if (!id) return sql_failure(id.error());
    ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  if (ids.size() > limit) ids.resize(static_cast<std::size_t>(limit));

  // Only these rows are read whole, each by its id.
  auto rows = db.prepare(kReadRowById);
  if (!rows) return sql_failure(rows.error());
  events.reserve(ids.size());
  for (const std::uint64_t id : ids) {
    if (auto set = rows->bind_u64(1, id); !set) return sql_failure(set.error());
    auto row = rows->step();
    if (!row) return sql_failure(row.error());
    if (!*row) {
      return std::unexpected(
          StoreError::connection("event row " + std::to_string(id) + " missing from its snapshot"));
    }
    auto kept = read_event(*rows, 0, 1, events.emplace_back(id, Event{}).second);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (auto again = rows->reset(); !again) return sql_failure(again.error());
  }
  if (auto ended = snapshot->commit(); !ended) return sql_failure(ended.error());
  return events;
}

Result<std::vector<std::pair<std::uint64_t, Event>>> read_kinds_with_global_seq(
    Connection& db, const std::vector<std::string>& kind_tags, std::uint64_t from_global_seq,
    std::uint64_t limit) {
  std::vector<std::pair<std::uint64_t, Event>> events;
  if (kind_tags.empty() || limit == 0) return events;
  // One placeholder per tag: the tags are bound, never spliced into the text.
  std::string sql = "SELECT id, data, sequence FROM events WHERE kind_tag IN (";
  for (std::size_t i = 0; i < kind_tags.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ") AND id > ? ORDER BY id LIMIT ?";
  auto rows = db.prepare(sql.c_str());
  if (!rows) return sql_failure(rows.error());
  util::sqlite::SqliteResult<void> bound;
  int index = 1;
  for (const auto& tag : kind_tags) {
    if (bound) bound = rows->bind_text(index++, tag);
  }
  if (bound) bound = rows->bind_u64(index++, from_global_seq);
  if (bound) bound = rows->bind_u64(index, limit);
  if (!bound) return sql_failure(bound.error());
  return collect_numbered_events(*rows, std::move(events));
}

Result<std::vector<std::pair<std::uint64_t, Event>>> read_stream_requests(
    Connection& db, const std::string& stream_id, std::uint64_t after_sequence,
    std::uint64_t up_to_global_seq, std::uint64_t limit) {
  std::vector<std::pair<std::uint64_t, Event>> events;
  if (limit == 0) return events;
  auto rows = db.prepare(kStreamRequests);
  if (!rows) return sql_failure(rows.error());
  util::sqlite::SqliteResult<void> bound = rows->bind_text(1, stream_id);
  if (bound) bound = rows->bind_u64(2, after_sequence);
  if (bound) bound = rows->bind_u64(3, up_to_global_seq);
  if (bound) bound = rows->bind_u64(4, limit);
  if (!bound) return sql_failure(bound.error());
  return collect_numbered_events(*rows, std::move(events));
}

Result<std::vector<Event>> read_approval_events(Connection& db, const std::string& approval_id) {
  // The expression and the kinds are those of idx_events_approval_id, so the
  // lookup goes through that partial index.
  auto rows = db.prepare(kReadApprovalEvents);
  if (!rows) return sql_failure(rows.error());
  if (auto bound = rows->bind_text(1, approval_id); !bound) return sql_failure(bound.error());
  std::vector<Event> events;
  return collect_events(*rows, 1, std::move(events));
}

Result<std::vector<Event>> find_unanswered(Connection& db, const std::string& request_kind_tag,
                                           const std::string& reply_kind_tag) {
  auto rows = db.prepare(kFindUnanswered);
  if (!rows) return sql_failure(rows.error());
  util::sqlite::SqliteResult<void> bound = rows->bind_text(1, request_kind_tag);
  if (bound) bound = rows->bind_text(2, reply_kind_tag);
  if (!bound) return sql_failure(bound.error());
  std::vector<Event> events;
  return collect_events(*rows, std::nullopt, std::move(events));
}

}  // namespace kavo::events::store::detail
