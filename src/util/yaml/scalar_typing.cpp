/*
 * Sorts the text of a plain scalar into a kind by trying spellings in a fixed order: null and
 * boolean words, then integers, then infinities, NaN and general floats, with text as what
 * remains. Matching comes before conversion: a predicate has to accept the whole text before a
 * parser runs on it, so the parsers need little error handling of their own. Results are returned
 * by value, and only the field that belongs to the kind is meaningful. The last function goes the
 * other way and words a double for messages.
 */
#include "util/yaml/scalar_typing.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace kavo::util {

namespace {

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_octal(unsigned char c) {
  return c >= '0' && c <= '7';
}
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

template <typename Pred>
bool all_of(std::string_view s, Pred pred) {
  // An empty range is no match, so a lone "-", whose part after the sign is empty, never reaches
  // decimal_integer and ends up as text.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(static_cast<unsigned char>(c))) return false;
  return true;
}

// Text already matched as a float of the table (without a leading '+').
// from_chars leaves its output alone when the value is out of range; strtod then
// gives the infinity or the zero the text stands for (the process never changes
// LC_NUMERIC, so its decimal point is '.').
double parse_double(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // strtod needs a terminating zero, which a string_view does not promise, hence the copy. "1e400"
  // becomes infinity here.
  if (ec == std::errc::result_out_of_range) value = std::strtod(std::string(text).c_str(), nullptr);
  return value;
}

YamlScalarType make(YamlScalarType::Kind kind) {
  YamlScalarType t;
  t.kind = kind;
  return t;
}

YamlScalarType make_float(double value) {
  YamlScalarType t = make(YamlScalarType::Kind::Float);
  t.floating = value;
  return t;
}

// Takes the digits without their 0o or 0x prefix. Sixteen hex digits "FFFFFFFFFFFFFFFF" still fit
// and give UInt 18446744073709551615; one more significant digit gives nullopt, which the caller
// turns into text.
std::optional<YamlScalarType> radix_integer(std::string_view digits, int base) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    YamlScalarType t = make(YamlScalarType::Kind::Int);
    t.integer = static_cast<std::int64_t>(value);
    return t;
  }
  YamlScalarType t = make(YamlScalarType::Kind::UInt);
  t.unsigned_ = value;
  return t;
}

// [-+]?[0-9]+, already matched; picks the narrowest representation.
YamlScalarType decimal_integer(std::string_view text) {
  bool negative = text[0] == '-';
  // from_chars takes no '+', and no '-' for an unsigned target, so the sign is cut off and the
  // magnitude is parsed alone.
  std::string_view digits = (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    constexpr std::uint64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
    if (!negative && magnitude <= kMaxInt) {
      YamlScalarType t = make(YamlScalarType::Kind::Int);
      t.integer = static_cast<std::int64_t>(magnitude);
      return t;
    }
    if (!negative) {
      YamlScalarType t = make(YamlScalarType::Kind::UInt);
      t.unsigned_ = magnitude;
      return t;
    }
    // The negative range reaches one further than the positive. "-9223372036854775808" has the
    // magnitude kMaxInt + 1, which does not fit an int64 before negation, so the minimum is
    // returned directly.
    if (magnitude <= kMaxInt + 1) {
      YamlScalarType t = make(YamlScalarType::Kind::Int);
      t.integer = magnitude == kMaxInt + 1 ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
      return t;
    }
  }
  // Reached when the magnitude overflows 64 bits, as in "18446744073709551616", or when a negative
  // value lies below the int64 minimum, as in "-9223372036854775809".
  double value = parse_double(digits);
  return make_float(negative ? -value : value);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && is_digit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  // One side of the dot must have a digit: "5." and ".5" pass, while "." and ".e3" fail.
  if (int_digits == 0 && !(dot && frac_digits > 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover characters refuse the match: "1.2.3" stops at the second dot and stays text.
  return i == s.size();
}

}  // namespace

YamlScalarType type_plain_scalar(std::string_view text) {
  using Kind = YamlScalarType::Kind;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
    return make(Kind::Null);
  if (text == "true" || text == "True" || text == "TRUE") {
    YamlScalarType t = make(Kind::Bool);
    t.boolean = true;
    return t;
  }
  if (text == "false" || text == "False" || text == "FALSE") return make(Kind::Bool);

  unsigned char first = static_cast<unsigned char>(text[0]);
  // All remaining forms begin with a digit, a sign or a dot, so other text can leave here.
  if (!is_digit(first) && first != '-' && first != '+' && first != '.') return make(Kind::String);

  std::string_view unsigned_part = (first == '-' || first == '+') ? text.substr(1) : text;
  // Runs before the octal test, and passes the text with its sign because decimal_integer reads
  // it.
  if (all_of(unsigned_part, is_digit)) return decimal_integer(text);
  // The prefix is looked for in the full text, so a signed "-0x1F" matches neither radix form and
  // becomes a string.
  if (text.size() > 2 && text[0] == '0' && text[1] == 'o' && all_of(text.substr(2), is_octal))
    return radix_integer(text.substr(2), 8).value_or(make(Kind::String));
  if (text.size() > 2 && text[0] == '0' && text[1] == 'x' && all_of(text.substr(2), is_hex))
    return radix_integer(text.substr(2), 16).value_or(make(Kind::String));

  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF")
    return make_float(first == '-' ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity());
  // Compares the full text too: NaN takes no sign, and "-.nan" is a string.
  if (text == ".nan" || text == ".NaN" || text == ".NAN")
    return make_float(std::numeric_limits<double>::quiet_NaN());
  if (is_core_float(text)) {
    double value = parse_double(first == '+' ? text.substr(1) : text);
    return make_float(value);
  }
  return make(Kind::String);
}

std::string format_yaml_float(double value) {
  // NaN and the infinities leave first; to_chars would write them without '.' or 'e', and the
  // suffix step would then make "inf.0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // which fits well within 64 bytes. 1 comes out as "1" and gains ".0" below; 1e20 comes out as
  // "1e+20" and stays.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace kavo::util
