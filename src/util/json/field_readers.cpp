/*
 * Turns JSON strings into UUIDs and timestamps, whether they come from the reader or from an
 * already parsed value. Both routes of a type share one conversion function, so they accept the
 * same strings.
 */
#include "util/json/field_readers.hpp"

#include "util/time/parse.hpp"
#include "util/id/uuid_parse.hpp"

namespace kavo::util::json_read {

namespace msg = json_messages;

namespace {

std::expected<Uuid, std::string> uuid_or_reason(std::string_view text) {
  auto id = parse_uuid(text);
  // For "abc" the caller sees "UUID parsing failed: invalid length: expected length 32 for simple
  // format, found 3".
  if (!id) return std::unexpected("UUID parsing failed: " + id.error());
  return *id;
}

}  // namespace

JsonResult<Uuid> UuidField::text(JsonReader& r) {
  return read_string_as(r, msg::kExpectUuid, uuid_or_reason);
}

JsonResult<Uuid> UuidField::value(const JsonValue& v) {
  const auto* s = v.as_string();
  if (!s) return std::unexpected(JsonReadError(msg::invalid_type(v.describe(), msg::kExpectUuid)));
  auto id = uuid_or_reason(*s);
  // A parsed value carries no text position here, so the error leaves unplaced.
  if (!id) return std::unexpected(JsonReadError(id.error()));
  return *id;
}

JsonResult<UtcTime> TimestampField::text(JsonReader& r) {
  return read_string_as(r, msg::kExpectDateTime, parse_rfc3339_lenient);
}

JsonResult<UtcTime> TimestampField::value(const JsonValue& v) {
  const auto* s = v.as_string();
  if (!s)
    return std::unexpected(JsonReadError(msg::invalid_type(v.describe(), msg::kExpectDateTime)));
  auto t = parse_rfc3339_lenient(*s);
  if (!t) return std::unexpected(JsonReadError(t.error()));
  return *t;
}

}  // namespace kavo::util::json_read
