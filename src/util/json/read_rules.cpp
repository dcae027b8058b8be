/*
 * Reads strings, booleans, integers and integer pairs either from a JsonReader or from a parsed
 * JsonValue. The text readers look at the first byte to refuse a wrong type before consuming it,
 * then let the reader parse the rest. Both flavours pass numbers through check_unsigned and
 * check_i64, so they agree on range and type. Those checks build errors without a position; the
 * text readers add one through fix, while the value readers return them as they are.
 */
#include "util/json/read_rules.hpp"

namespace kavo::util::json_read {

namespace msg = json_messages;

namespace {

JsonReadError unplaced_invalid_type(const JsonValue& v, std::string_view expected) {
  return JsonReadError(msg::invalid_type(v.describe(), expected));
}

// The range check shared by both flavours: an unplaced error or the value.
JsonResult<std::uint64_t> check_unsigned(const JsonNumber& n, std::uint64_t max,
                                         std::string_view expected) {
  // With max 255, 255 is returned, while 256 and -1 are invalid values because they are integers
  // outside the range. 1.0 is an invalid type, and so is an integer too large for 64 bits, since
  // parse_number delivers it as Float.
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      if (n.u > max)
        return std::unexpected(JsonReadError(msg::invalid_value(n.describe(), expected)));
      return n.u;
    case JsonNumber::Kind::Negative:
      return std::unexpected(JsonReadError(msg::invalid_value(n.describe(), expected)));
    case JsonNumber::Kind::Float:
      break;
  }
  return std::unexpected(JsonReadError(msg::invalid_type(n.describe(), expected)));
}

JsonResult<std::int64_t> check_i64(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      // The comparison is made unsigned, before the cast: 9223372036854775807 passes, and
      // 9223372036854775808 is refused instead of turning negative.
      if (n.u > static_cast<std::uint64_t>(INT64_MAX))
        return std::unexpected(JsonReadError(msg::invalid_value(n.describe(), msg::kExpectI64)));
      return static_cast<std::int64_t>(n.u);
    case JsonNumber::Kind::Negative:
      return n.i;
    case JsonNumber::Kind::Float:
      break;
  }
  return std::unexpected(JsonReadError(msg::invalid_type(n.describe(), msg::kExpectI64)));
}

// Reads a number at a peeked '-' or digit, or refuses any other value.
JsonResult<JsonNumber> read_number(JsonReader& r, std::string_view expected) {
  // skip_whitespace gives the next byte without consuming it, or -1 at the end, so parse_number
  // still sees the sign or first digit.
  const int c = r.skip_whitespace();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofWhileParsingValue));
  if (c != '-' && !(c >= '0' && c <= '9')) return std::unexpected(r.peek_invalid_type(expected));
  return r.parse_number();
}

}  // namespace

JsonResult<std::string> read_string(JsonReader& r) {
  const int c = r.skip_whitespace();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofWhileParsingValue));
  if (c != '"') return std::unexpected(r.peek_invalid_type(msg::kExpectString));
  // parse_string expects to start just after the opening quote.
  r.eat();
  auto text = r.parse_string();
  if (!text) return std::unexpected(text.error());
  // The result is copied because parse_string returns a view that may lie in the reader's scratch
  // buffer, which a later string with escapes overwrites.
  return std::string(*text);
}

// Works like read_string, but a value of another type is reported against the variant identifier
// expectation.
JsonResult<std::string> read_variant_name(JsonReader& r) {
  const int c = r.skip_whitespace();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofWhileParsingValue));
  if (c != '"') return std::unexpected(r.peek_invalid_type(msg::kExpectVariantIdentifier));
  r.eat();
  auto text = r.parse_string();
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

JsonResult<bool> read_bool(JsonReader& r) {
  const int c = r.skip_whitespace();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofWhileParsingValue));
  if (c == 't' || c == 'f') {
    r.eat();
    // The first letter is already eaten, so only the rest of the word is matched; c still tells
    // which word it was.
    if (auto ok = r.parse_ident(c == 't' ? "rue" : "alse"); !ok) return std::unexpected(ok.error());
    return c == 't';
  }
  return std::unexpected(r.peek_invalid_type(msg::kExpectBoolean));
}

JsonResult<std::uint64_t> read_unsigned(JsonReader& r, std::uint64_t max,
                                        std::string_view expected) {
  auto n = read_number(r, expected);
  if (!n) return std::unexpected(n.error());
  auto v = check_unsigned(*n, max, expected);
  // The check knows no position, so fix receives the error while the reader still stands just past
  // the number.
  if (!v) return std::unexpected(r.fix(std::move(v.error())));
  return *v;
}

JsonResult<std::int64_t> read_i64(JsonReader& r) {
  auto n = read_number(r, msg::kExpectI64);
  if (!n) return std::unexpected(n.error());
  auto v = check_i64(*n);
  if (!v) return std::unexpected(r.fix(std::move(v.error())));
  return *v;
}

JsonResult<std::pair<std::uint64_t, std::uint64_t>> read_u64_pair(JsonReader& r) {
  const int c = r.skip_whitespace();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofWhileParsingValue));
  if (c != '[') return std::unexpected(r.peek_invalid_type(msg::kExpectPair));
  if (auto depth = r.enter_nested(); !depth) return std::unexpected(depth.error());
  r.eat();
  std::uint64_t items[2] = {0, 0};
  bool first = true;
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    // The array closed early, and i is the number of items read: [] reports length 0 and [7]
    // reports length 1.
    if (!*more) {
      r.settle_after_array_error();
      return std::unexpected(r.fix(JsonReadError(msg::invalid_length(i, msg::kExpectPair))));
    }
    auto item = read_unsigned(r, UINT64_MAX, msg::kExpectU64);
    if (!item) return std::unexpected(item.error());
    items[i] = *item;
  }
  // The loop does not ask for a third element; end_array judges whatever follows the second.
  r.leave_nested();
  if (auto end = r.end_array(); !end) return std::unexpected(end.error());
  return std::pair{items[0], items[1]};
}

// ---------------------------------------------------------------- from a parsed value

JsonResult<std::string> string_from(const JsonValue& v) {
  // A null pointer means the value is of another type, so an empty string is still a valid result.
  if (const auto* s = v.as_string()) return *s;
  return std::unexpected(unplaced_invalid_type(v, msg::kExpectString));
}

JsonResult<bool> bool_from(const JsonValue& v) {
  if (const auto* b = v.as_bool()) return *b;
  return std::unexpected(unplaced_invalid_type(v, msg::kExpectBoolean));
}

JsonResult<std::uint64_t> unsigned_from(const JsonValue& v, std::uint64_t max,
                                        std::string_view expected) {
  // Only a non-number is refused here; a number of the wrong kind or size is refused by
  // check_unsigned.
  if (const auto* n = v.as_number()) return check_unsigned(*n, max, expected);
  return std::unexpected(unplaced_invalid_type(v, expected));
}

JsonResult<std::int64_t> i64_from(const JsonValue& v) {
  if (const auto* n = v.as_number()) return check_i64(*n);
  return std::unexpected(unplaced_invalid_type(v, msg::kExpectI64));
}

JsonResult<std::pair<std::uint64_t, std::uint64_t>> u64_pair_from(const JsonValue& v) {
  const auto* array = v.as_array();
  if (!array) return std::unexpected(unplaced_invalid_type(v, msg::kExpectPair));
  // Items are read in order before the count is judged, as reading from text does:
  // ["a"] fails on its item, not on its length.
  std::uint64_t items[2] = {0, 0};
  for (std::size_t i = 0; i < 2; ++i) {
    // This test must come before the index below, which would otherwise read past the end of a
    // short array.
    if (i >= array->size())
      return std::unexpected(JsonReadError(msg::invalid_length(i, msg::kExpectPair)));
    auto item = unsigned_from((*array)[i], UINT64_MAX, msg::kExpectU64);
    if (!item) return std::unexpected(item.error());
    items[i] = *item;
  }
  // A longer array is judged only after both items were read: [1,2,3] reports length 3, but
  // [1,"a",3] fails on its second item.
  if (array->size() > 2)
    return std::unexpected(
        JsonReadError(msg::invalid_length(array->size(), msg::elements_in_sequence(2))));
  return std::pair{items[0], items[1]};
}

}  // namespace kavo::util::json_read
