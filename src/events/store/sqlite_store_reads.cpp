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

// Collects a result of unknown length in fixed-size chunks, so reading a long
// stream never relocates the events already read (each relocation of a
// growing vector moves every event and touches a fresh block of memory); the
// final vector is allocated once, at its exact size.
template <typename T>
class ChunkedList {
 public:
  template <typename... Args>
  void emplace_back(Args&&... args) {
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
      chunks_.emplace_back().reserve(kChunk);
    }
    chunks_.back().emplace_back(std::forward<Args>(args)...);
    ++size_;
  }

  std::vector<T> take() && {
    if (chunks_.size() == 1) return std::move(chunks_.front());
    std::vector<T> out;
    out.reserve(size_);
    for (auto& chunk : chunks_) {
      for (auto& item : chunk) out.push_back(std::move(item));
      chunk = {};
    }
    return out;
  }

 private:
  static constexpr std::size_t kChunk = 128;
  std::vector<std::vector<T>> chunks_;
  std::size_t size_ = 0;
};

// Reads the current row's `data` column at `data_index` as an event, puts the
// `sequence` column at `sequence_index` into it when given, and hands it to
// `keep`. Columns are read before the JSON, so a row bad in both ways reports
// the column.
template <typename Keep>
Result<void> read_event(const Statement& rows, int data_index, std::optional<int> sequence_index,
                        Keep keep) {
  auto data = rows.column_text_view(data_index);
  if (!data) return sql_failure(data.error());
  std::optional<std::uint64_t> sequence;
  if (sequence_index) {
    auto column = rows.column_u64(*sequence_index);
    if (!column) return sql_failure(column.error());
    sequence = *column;
  }
  auto event = parse_event_json(*data);
  if (!event) return std::unexpected(StoreError::serialization(event.error().display()));
  if (sequence) event->sequence = *sequence;
  keep(std::move(*event));
  return {};
}

}  // namespace

Result<std::vector<Event>> read_stream(Connection& db, const std::string& stream_id,
                                       std::uint64_t from_seq) {
  auto rows = db.prepare(kReadStream);
  if (!rows) return sql_failure(rows.error());
  util::sqlite::SqliteResult<void> bound = rows->bind_text(1, stream_id);
  if (bound) bound = rows->bind_u64(2, from_seq);
  if (!bound) return sql_failure(bound.error());
  ChunkedList<Event> events;
  for (;;) {
    auto row = rows->step();
    if (!row) return sql_failure(row.error());
    if (!*row) return std::move(events).take();
    auto kept = read_event(*rows, 0, 1, [&](Event&& e) { events.emplace_back(std::move(e)); });
    if (!kept) return std::unexpected(std::move(kept.error()));
  }
}

Result<std::vector<std::pair<std::uint64_t, Event>>> read_all_with_global_seq(
    Connection& db, std::uint64_t from_global_seq, std::uint64_t limit) {
  auto rows = db.prepare(kReadAll);
  if (!rows) return sql_failure(rows.error());
  util::sqlite::SqliteResult<void> bound = rows->bind_u64(1, from_global_seq);
  if (bound) bound = rows->bind_u64(2, limit);
  if (!bound) return sql_failure(bound.error());
  ChunkedList<std::pair<std::uint64_t, Event>> events;
  for (;;) {
    auto row = rows->step();
    if (!row) return sql_failure(row.error());
    if (!*row) return std::move(events).take();
    auto id = rows->column_u64(0);
    if (!id) return sql_failure(id.error());
    auto kept = read_event(*rows, 1, 2, [&](Event&& e) { events.emplace_back(*id, std::move(e)); });
    if (!kept) return std::unexpected(std::move(kept.error()));
  }
}

Result<std::vector<Event>> find_unanswered(Connection& db, const std::string& request_kind_tag,
                                           const std::string& reply_kind_tag) {
  auto rows = db.prepare(kFindUnanswered);
  if (!rows) return sql_failure(rows.error());
  util::sqlite::SqliteResult<void> bound = rows->bind_text(1, request_kind_tag);
  if (bound) bound = rows->bind_text(2, reply_kind_tag);
  if (!bound) return sql_failure(bound.error());
  ChunkedList<Event> events;
  for (;;) {
    auto row = rows->step();
    if (!row) return sql_failure(row.error());
    if (!*row) return std::move(events).take();
    auto kept =
        read_event(*rows, 0, std::nullopt, [&](Event&& e) { events.emplace_back(std::move(e)); });
    if (!kept) return std::unexpected(std::move(kept.error()));
  }
}

}  // namespace kavo::events::store::detail
