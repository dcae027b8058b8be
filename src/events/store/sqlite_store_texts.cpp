// Reading events back as text for raw listings. The data column holds the
// JSON the event writer made at append time, with the caller's sequence (the
// assigned one lives in its own column), so a row whose text opens with the
// writer's envelope only needs that number replaced; any other row is written
// again from its decoded form, as a read of events would.
#include <algorithm>
#include <charconv>

#include "events/event_json_read.hpp"
#include "events/store/sqlite_store_work.hpp"

namespace kavo::events::store::detail {
namespace {

using util::sqlite::Connection;

constexpr const char* kReadAllTexts =
    "SELECT id, kind_tag, data, sequence FROM events WHERE id > ?1 ORDER BY id ASC LIMIT ?2";

constexpr std::string_view kIdOpen = "{\"id\":\"";
constexpr std::size_t kUuidLength = 36;
constexpr std::string_view kStreamKey = "\",\"stream_id\":\"";
constexpr std::string_view kSequenceKey = ",\"sequence\":";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The span of the sequence's digits in the writer's envelope
// {"id":"<uuid>","stream_id":"<text>","sequence":<digits>, ...; none when the
// text does not open that way.
std::optional<std::pair<std::size_t, std::size_t>> sequence_digits(std::string_view data) {
  if (!data.starts_with(kIdOpen)) return std::nullopt;
  std::size_t pos = kIdOpen.size() + kUuidLength;
  if (data.substr(pos, kStreamKey.size()) != kStreamKey) return std::nullopt;
  pos += kStreamKey.size();
  for (;; ++pos) {  // to the stream id's closing quote, stepping over escapes
    if (pos >= data.size()) return std::nullopt;
    if (data[pos] == '\\') {
      ++pos;
    } else if (data[pos] == '"') {
      break;
    }
  }
  pos += 1;
  if (data.substr(pos, kSequenceKey.size()) != kSequenceKey) return std::nullopt;
  const std::size_t first = pos + kSequenceKey.size();
  std::size_t last = first;
  while (last < data.size() && is_digit(data[last])) ++last;
  if (last == first || last >= data.size() || data[last] != ',') return std::nullopt;
  return std::pair{first, last};
}

Result<std::string> event_text(std::string_view data, std::uint64_t sequence) {
  // A row is listed only when it decodes, as every other read of it requires.
  auto event = parse_event_json(data);
  if (!event) return std::unexpected(StoreError::serialization(event.error().display()));
  if (const auto digits = sequence_digits(data)) {
    char number[24];
    const auto written = std::to_chars(number, number + sizeof number, sequence).ptr;
    std::string text;
    text.reserve(data.size() + 20);
    text.append(data.substr(0, digits->first));
    text.append(number, written);
    text.append(data.substr(digits->second));
    return text;
  }
  event->sequence = sequence;
  return event->to_json_text();
}

}  // namespace

Result<std::vector<StoredEventJson>> read_all_json_with_global_seq(Connection& db,
                                                                   std::uint64_t from_global_seq,
                                                                   std::uint64_t limit) {
  auto rows = db.prepare(kReadAllTexts);
  if (!rows) return sql_failure(rows.error());
  util::sqlite::SqliteResult<void> bound = rows->bind_u64(1, from_global_seq);
  if (bound) bound = rows->bind_u64(2, limit);
  if (!bound) return sql_failure(bound.error());
  std::vector<StoredEventJson> texts;
  texts.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 4096)));
  for (;;) {
    auto row = rows->step();
    if (!row) return sql_failure(row.error());
    if (!*row) return texts;
    auto global = rows->column_u64(0);
    if (!global) return sql_failure(global.error());
    auto kind_tag = rows->column_text_view(1);
    if (!kind_tag) return sql_failure(kind_tag.error());
    auto data = rows->column_text_view(2);
    if (!data) return sql_failure(data.error());
    auto sequence = rows->column_u64(3);
    if (!sequence) return sql_failure(sequence.error());
    auto text = event_text(*data, *sequence);
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back({*global, std::string(*kind_tag), std::move(*text)});
  }
}

}  // namespace kavo::events::store::detail
