// How each type of field is read from JSON, in two flavours with the same rules
// and messages: straight from the text (errors placed where reading stopped) and
// from an already parsed JsonValue (errors unplaced; the caller places them).
//
// Integers are JSON numbers without fraction or exponent; anything else numeric is
// floating point and refused as an invalid type. An integer out of range is an
// invalid value. Every refusal names the expected part given by the caller, so the
// same reader serves "u64" and "usize" fields alike.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json/messages.hpp"
#include "util/json/reader.hpp"
#include "util/json/value.hpp"

namespace kavo::util::json_read {

// ---------------------------------------------------------------- from text

JsonResult<std::string> read_string(JsonReader& r);
JsonResult<bool> read_bool(JsonReader& r);
JsonResult<std::uint64_t> read_unsigned(JsonReader& r, std::uint64_t max,
                                        std::string_view expected);
JsonResult<std::int64_t> read_i64(JsonReader& r);
// A string naming a variant; any other value fails with "variant identifier".
JsonResult<std::string> read_variant_name(JsonReader& r);
// Reads a string and hands it to `convert`, whose error text becomes the message.
template <typename Convert>
auto read_string_as(JsonReader& r, std::string_view expected, Convert&& convert)
    -> JsonResult<typename std::invoke_result_t<Convert, std::string_view>::value_type>;

template <std::unsigned_integral T>
JsonResult<T> read_uint(JsonReader& r, std::string_view expected) {
  auto v = read_unsigned(r, std::numeric_limits<T>::max(), expected);
  if (!v) return std::unexpected(v.error());
  return static_cast<T>(*v);
}

// null (or, for record fields, an absent key) is none; anything else is the inner type.
template <typename Read>
auto read_optional(JsonReader& r, Read&& read)
    -> JsonResult<std::optional<typename std::invoke_result_t<Read, JsonReader&>::value_type>> {
  using T = typename std::invoke_result_t<Read, JsonReader&>::value_type;
  if (r.skip_whitespace() == 'n') {
    r.eat();
    if (auto ok = r.parse_ident("ull"); !ok) return std::unexpected(ok.error());
    return std::optional<T>();
  }
  auto v = read(r);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

// A JSON array of items read by `read`, in order.
template <typename Read>
auto read_sequence(JsonReader& r, Read&& read,
                   std::string_view expected = json_messages::kExpectSequence)
    -> JsonResult<std::vector<typename std::invoke_result_t<Read, JsonReader&>::value_type>> {
  using T = typename std::invoke_result_t<Read, JsonReader&>::value_type;
  const int c = r.skip_whitespace();
  if (c == -1) return std::unexpected(r.peek_error(json_messages::kEofWhileParsingValue));
  if (c != '[') return std::unexpected(r.peek_invalid_type(expected));
  if (auto depth = r.enter_nested(); !depth) return std::unexpected(depth.error());
  r.eat();
  std::vector<T> items;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto item = read(r);
    if (!item) {
      r.settle_after_array_error();
      return std::unexpected(r.fix(std::move(item.error())));
    }
    items.push_back(std::move(*item));
  }
  r.leave_nested();
  if (auto end = r.end_array(); !end) return std::unexpected(end.error());
  return items;
}

// A JSON object of string values; a repeated key keeps its later value.
template <typename Map>
JsonResult<Map> read_string_map(JsonReader& r);

// A JSON array of exactly two unsigned 64-bit integers.
JsonResult<std::pair<std::uint64_t, std::uint64_t>> read_u64_pair(JsonReader& r);

// ---------------------------------------------------------------- from a parsed value

JsonResult<std::string> string_from(const JsonValue& v);
JsonResult<bool> bool_from(const JsonValue& v);
JsonResult<std::uint64_t> unsigned_from(const JsonValue& v, std::uint64_t max,
                                        std::string_view expected);
JsonResult<std::int64_t> i64_from(const JsonValue& v);

template <std::unsigned_integral T>
JsonResult<T> uint_from(const JsonValue& v, std::string_view expected) {
  auto n = unsigned_from(v, std::numeric_limits<T>::max(), expected);
  if (!n) return std::unexpected(n.error());
  return static_cast<T>(*n);
}

template <typename Read>
auto optional_from(const JsonValue& v, Read&& read) -> JsonResult<
    std::optional<typename std::invoke_result_t<Read, const JsonValue&>::value_type>> {
  using T = typename std::invoke_result_t<Read, const JsonValue&>::value_type;
  if (v.is_null()) return std::optional<T>();
  auto inner = read(v);
  if (!inner) return std::unexpected(inner.error());
  return std::optional<T>(std::move(*inner));
}

template <typename Read>
auto sequence_from(const JsonValue& v, Read&& read,
                   std::string_view expected = json_messages::kExpectSequence)
    -> JsonResult<std::vector<typename std::invoke_result_t<Read, const JsonValue&>::value_type>> {
  using T = typename std::invoke_result_t<Read, const JsonValue&>::value_type;
  const auto* array = v.as_array();
  if (!array)
    return std::unexpected(JsonReadError(json_messages::invalid_type(v.describe(), expected)));
  std::vector<T> items;
  items.reserve(array->size());
  for (const auto& item : *array) {
    auto read_item = read(item);
    if (!read_item) return std::unexpected(read_item.error());
    items.push_back(std::move(*read_item));
  }
  return items;
}

template <typename Map>
JsonResult<Map> string_map_from(const JsonValue& v);

JsonResult<std::pair<std::uint64_t, std::uint64_t>> u64_pair_from(const JsonValue& v);

// ---------------------------------------------------------------- template bodies

template <typename Convert>
auto read_string_as(JsonReader& r, std::string_view expected, Convert&& convert)
    -> JsonResult<typename std::invoke_result_t<Convert, std::string_view>::value_type> {
  const int c = r.skip_whitespace();
  if (c == -1) return std::unexpected(r.peek_error(json_messages::kEofWhileParsingValue));
  if (c != '"') return std::unexpected(r.peek_invalid_type(expected));
  r.eat();
  auto text = r.parse_string();
  if (!text) return std::unexpected(text.error());
  auto converted = convert(*text);
  if (!converted) return std::unexpected(r.error(converted.error()));
  return std::move(*converted);
}

template <typename Map>
JsonResult<Map> read_string_map(JsonReader& r) {
  const int c = r.skip_whitespace();
  if (c == -1) return std::unexpected(r.peek_error(json_messages::kEofWhileParsingValue));
  if (c != '{') return std::unexpected(r.peek_invalid_type(json_messages::kExpectMap));
  if (auto depth = r.enter_nested(); !depth) return std::unexpected(depth.error());
  r.eat();
  Map map;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::string name(**key);
    if (auto colon = r.parse_colon(); !colon) return std::unexpected(colon.error());
    auto value = read_string(r);
    if (!value) return std::unexpected(value.error());
    map.insert_or_assign(std::move(name), std::move(*value));
  }
  r.leave_nested();
  if (auto end = r.end_object(); !end) return std::unexpected(end.error());
  return map;
}

template <typename Map>
JsonResult<Map> string_map_from(const JsonValue& v) {
  const auto* object = v.as_object();
  if (!object)
    return std::unexpected(
        JsonReadError(json_messages::invalid_type(v.describe(), json_messages::kExpectMap)));
  Map map;
  for (const auto& [key, value] : *object) {
    auto text = string_from(value);
    if (!text) return std::unexpected(text.error());
    map.insert_or_assign(key, std::move(*text));
  }
  return map;
}

}  // namespace kavo::util::json_read
