// Field readers for json_record_read.hpp tables: each type names how one field type
// is read from text (`text`) and from a parsed value (`value`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json/read_rules.hpp"
#include "util/time/time.hpp"
#include "util/id/uuid.hpp"

namespace kavo::util::json_read {

// Shows the shape the other readers share: two static functions with the same result type, so a
// table can name the reader as a type and needs no object of it.
struct StringField {
  static JsonResult<std::string> text(JsonReader& r) { return read_string(r); }
  static JsonResult<std::string> value(const JsonValue& v) { return string_from(v); }
};

struct BoolField {
  static JsonResult<bool> text(JsonReader& r) { return read_bool(r); }
  static JsonResult<bool> value(const JsonValue& v) { return bool_from(v); }
};

// An unsigned integer of type T whose messages name `Expected` ("u16", "usize", ...).
template <typename T, const std::string_view& Expected>
struct UnsignedField {
  // Expected is a reference parameter, so it must name an object with static storage, such as the
  // constants in json_messages. U64Field and UsizeField read the same C++ type and differ only in
  // this wording.
  static JsonResult<T> text(JsonReader& r) { return read_uint<T>(r, Expected); }
  static JsonResult<T> value(const JsonValue& v) { return uint_from<T>(v, Expected); }
};
using U16Field = UnsignedField<std::uint16_t, json_messages::kExpectU16>;
using U32Field = UnsignedField<std::uint32_t, json_messages::kExpectU32>;
using U64Field = UnsignedField<std::uint64_t, json_messages::kExpectU64>;
using UsizeField = UnsignedField<std::uint64_t, json_messages::kExpectUsize>;

// Has no wording parameter, unlike UnsignedField; read_i64 and i64_from are called without one.
struct I64Field {
  static JsonResult<std::int64_t> text(JsonReader& r) { return read_i64(r); }
  static JsonResult<std::int64_t> value(const JsonValue& v) { return i64_from(v); }
};

// Defined in the source file, which keeps the UUID parser out of this header.
struct UuidField {
  static JsonResult<Uuid> text(JsonReader& r);
  static JsonResult<Uuid> value(const JsonValue& v);
};

struct TimestampField {
  static JsonResult<UtcTime> text(JsonReader& r);
  static JsonResult<UtcTime> value(const JsonValue& v);
};

// Inner is itself a field reader whose matching function is passed on, so wrappers can nest, as in
// OptionalField<SequenceField<UuidField>>.
template <typename Inner>
struct OptionalField {
  static auto text(JsonReader& r) { return read_optional(r, &Inner::text); }
  static auto value(const JsonValue& v) { return optional_from(v, &Inner::value); }
};

template <typename Item>
struct SequenceField {
  static auto text(JsonReader& r) { return read_sequence(r, &Item::text); }
  static auto value(const JsonValue& v) { return sequence_from(v, &Item::value); }
};

// Map is the resulting container, not a field reader as in the two wrappers above. It is spelled
// out in both calls because the arguments give nothing to deduce it from.
template <typename Map>
struct StringMapField {
  static JsonResult<Map> text(JsonReader& r) { return read_string_map<Map>(r); }
  static JsonResult<Map> value(const JsonValue& v) { return string_map_from<Map>(v); }
};

}  // namespace kavo::util::json_read
