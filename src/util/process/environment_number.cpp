/*
 * Turns an environment variable's text into an integer, folding unset, malformed and overflowing
 * values into one empty result.
 */
#include "util/process/environment_number.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kavo::util {

std::optional<std::int64_t> positive_number_from_environment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const std::string_view value(text);
  std::int64_t number = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  // from_chars stops at the first non-digit without an error, so "12ms" yields 12 and only the end
  // check rejects it.
  if (ec != std::errc() || ptr != value.data() + value.size() || number < 1) return std::nullopt;
  return number;
}

}  // namespace kavo::util
