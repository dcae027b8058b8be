#include "util/json/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace kavo::util {
namespace {

// `widest_plain` is how many integer digits may be written out before switching to
// an exponent: 13 for 32-bit floats and 16 for doubles, as the common shortest
// round-trip printers do.
template <typename Float>
std::string shortest_text(Float value, int widest_plain) {
  if (!std::isfinite(value)) return "null";
  if (value == Float{0}) return std::signbit(value) ? "-0.0" : "0.0";

  // The shortest round-trip digits, as "d.ddde±XX".
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, result.ptr - buffer);

  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // The value is 0.DIGITS times ten to the power `point`.
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;
  if (length <= point && point <= widest_plain) {
    out += digits;
    out.append(point - length, '0');
    out += ".0";
  } else if (0 < point && point <= widest_plain) {
    out += digits.substr(0, point);
    out.push_back('.');
    out += digits.substr(point);
  } else if (-6 < point && point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out += digits;
  } else {
    out.push_back(digits.front());
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(exponent);
  }
  return out;
}

}  // namespace

std::string float_json_text(float value) {
  return shortest_text(value, 13);
}

std::string double_json_text(double value) {
  return shortest_text(value, 16);
}

}  // namespace kavo::util
