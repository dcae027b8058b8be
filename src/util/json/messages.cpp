/*
 * Builds the wording of JSON read errors in two layers. The describe_ functions turn a found value
 * into a phrase, and the templates further down join such a phrase with an expected part, which
 * one_of can supply. The functions keep no state and return strings of their own. Numbers go
 * through format_float and text through append_debug_char, so that a message shows control
 * characters as escapes.
 */
#include "util/json/messages.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kavo::util::json_messages {
namespace {

std::string with_backticks(std::string_view prefix, std::string_view value) {
  std::string out;
  // The 3 covers the space and the two backticks.
  out.reserve(prefix.size() + value.size() + 3);
  out.append(prefix).append(" `").append(value).push_back('`');
  return out;
}

// Appends one code point the way a debug dump of a string shows it: printable
// text as it is, the usual short escapes, every other control character as \u{..}.
void append_debug_char(std::string& out, char32_t cp, std::string_view raw) {
  switch (cp) {
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\\':
      out += "\\\\";
      return;
    case U'"':
      out += "\\\"";
      return;
    case 0:
      out += "\\0";
      return;
    default:
      break;
  }
  // Covers the C0 controls, DEL and the C1 range; the short escapes above have already returned.
  const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
  if (!control) {
    out.append(raw);
    return;
  }
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string describe_boolean(bool value) {
  return with_backticks("boolean", value ? "true" : "false");
}

std::string describe_integer(std::uint64_t value) {
  return with_backticks("integer", std::to_string(value));
}

// Negative numbers need this overload: -5 converted to unsigned would read 18446744073709551611. A
// plain int argument matches both overloads equally and does not compile, so callers pass an exact
// type.
std::string describe_integer(std::int64_t value) {
  return with_backticks("integer", std::to_string(value));
}

std::string describe_float(double value) {
  return with_backticks("floating point", format_float(value));
}

std::string describe_string(std::string_view value) {
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < value.size()) {
    const auto lead = static_cast<unsigned char>(value[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Text that ends inside a sequence is cut to the bytes left, which keeps the read of value[i +
    // 1] below in range.
    if (i + len > value.size()) len = value.size() - i;
    char32_t cp = lead;
    if (len == 2) cp = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(value[i + 1]) & 0x3Fu);
    // Well-formed longer sequences start at U+0800, beyond every escaped character, so 0x100
    // merely stands for "printable" and the raw bytes are copied.
    append_debug_char(out, len <= 2 ? cp : 0x100, value.substr(i, len));
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string format_float(double value) {
  // NaN and infinities must leave before the digit work, since their to_chars text has no exponent
  // to find.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits, laid out in plain positional notation whatever the
  // magnitude: a value is described as the number it is (2^64 as
  // "18446744073709552000.0"), never in exponent form.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // from_chars rejects a leading plus sign, so it is stepped over; a minus sign is parsed as part
  // of the number.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // position of the decimal point after the first `point` digits
  // For 0.001 the digits are "1" and point is -2, giving "0." then "00" then "1".
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (length <= point) {
    // For 200 the digits are "2" and point is 3, so two zeros are added before ".0".
    out.append(digits).append(static_cast<std::size_t>(point - length), '0').append(".0");
  } else {
    // For 12.5 the digits "125" are split at point 2.
    out.append(digits, 0, static_cast<std::size_t>(point))
        .append(".")
        .append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

std::string duplicate_field(std::string_view field) {
  return "duplicate field `" + std::string(field) + "`";
}

// Only the found name is quoted here, as one_of already puts backticks around each expected name.
std::string unknown_variant(std::string_view found, std::string_view expected) {
  return "unknown variant `" + std::string(found) + "`, expected " + std::string(expected);
}

// The found part arrives as a finished phrase: describe_boolean(true) with "a string" gives
// "invalid type: boolean `true`, expected a string".
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t found, std::string_view expected) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expected);
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2)
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out.append("`").append(names[i]).append("`");
  }
  return out;
}

std::string one_of(std::initializer_list<std::string_view> names) {
  // The span only views the list's storage, which lasts for this call; the result owns its text.
  return one_of(std::span<const std::string_view>(names.begin(), names.size()));
}

std::string elements_in_sequence(std::size_t count) {
  if (count == 1) return "1 element in sequence";
  return std::to_string(count) + " elements in sequence";
}

}  // namespace kavo::util::json_messages
