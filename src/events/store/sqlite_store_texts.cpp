// Reading events back as text for raw listings. The data column holds the
// JSON the event writer made at append time, with the caller's sequence (the
// assigned one lives in its own column), so a row whose text opens with the
// writer's envelope only needs that number replaced, once a syntax pass over
// it and a look at its kind name found nothing wrong; any other row is decoded
// (which reports what is wrong with it) and written again from its decoded
// form, as a read of events would.
#include <algorithm>
#include <charconv>

#include "events/event_json_read.hpp"
#include "events/event_kind.hpp"
#include "events/store/sqlite_store_work.hpp"
#include "util/json/reader.hpp"

namespace kavo::events::store::detail {
namespace {

using util::sqlite::Connection;

constexpr const char* kReadAllTexts =
    "SELECT id, kind_tag, data, sequence FROM events WHERE id > ?1 ORDER BY id ASC LIMIT ?2";

constexpr std::string_view kIdOpen = "{\"id\":\"";
constexpr std::size_t kUuidLength = 36;
constexpr std::string_view kStreamKey = "\",\"stream_id\":\"";
constexpr std::string_view kSequenceKey = ",\"sequence\":";
constexpr std::string_view kTimestampKey = ",\"timestamp\":\"";
constexpr std::string_view kKindTypeKey = "\",\"kind\":{\"type\":\"";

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

// Whether a row in the writer's envelope, whose sequence digits end at
// `digits_end`, names a known kind right after its timestamp (where the writer
// puts it) and is JSON throughout. Cheaper than decoding it: the row is
// stepped over once, and nothing is built.
bool looks_whole(std::string_view data, std::size_t digits_end) {
  std::size_t pos = digits_end;
  if (data.substr(pos, kTimestampKey.size()) != kTimestampKey) return false;
  pos = data.find('"', pos + kTimestampKey.size());
  if (pos == std::string_view::npos || data.substr(pos, kKindTypeKey.size()) != kKindTypeKey)
    return false;
  pos += kKindTypeKey.size();
  const std::size_t name_end = data.find('"', pos);
  if (name_end == std::string_view::npos ||
      !kind_index_from_type_name(data.substr(pos, name_end - pos)))
    return false;
  util::JsonReader reader(data);
  return reader.skip_value() && reader.end_document();
}

Result<std::string> event_text(std::string_view data, std::uint64_t sequence) {
  const auto digits = sequence_digits(data);
  if (digits && looks_whole(data, digits->second)) {
    char number[24];
    const auto written = std::to_chars(number, number + sizeof number, sequence).ptr;
    std::string text;
    text.reserve(data.size() + 20);
    text.append(data.substr(0, digits->first));
    text.append(number, written);
    text.append(data.substr(digits->second));
    return text;
  }
  // Any other row is listed only when it decodes, as every other read of it
  // requires.
  auto event = parse_event_json(data);
  if (!event) return std::unexpected(StoreError::serialization(event.error().display()));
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
