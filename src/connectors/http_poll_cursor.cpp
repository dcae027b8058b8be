/*
 * Holds the calculations behind polling, free of I/O and shared state: which cursor a set of items
 * yields, how it is written into the URL, and when the next poll is due. `next_cursor` takes the
 * largest candidate among the items of one answer, and `url_with_cursor` puts that text into the
 * following request. Cursors stay text throughout and are read as numbers only to compare them.
 */
#include "connectors/http_poll_cursor.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "connectors/util.hpp"

namespace kavo::connectors {
namespace {

// The whole text must be one signed 64-bit integer: "+7" gives 7, while "", "-", "1.5" and
// "9223372036854775808" give none.
std::optional<std::int64_t> as_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes a "-" but not a "+".
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "18446744073709551615" + 1 does not fit 64 bits: the text is incremented.
std::string plus_one_unsigned(std::uint64_t value) {
  if (value != std::numeric_limits<std::uint64_t>::max()) return std::to_string(value + 1);
  return "18446744073709551616";
}

// Works byte by byte, so "a b/é" in UTF-8 becomes "a+b%2F%C3%A9".
void form_encode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

// `plus_one` applies to JSON integers only: the number 41 gives "42", but the string "41" stays
// "41". A fraction gives no candidate when `plus_one` is set.
std::optional<std::string> cursor_candidate(const nlohmann::json& item,
                                            const util::JsonPath& from_item, bool plus_one) {
  const nlohmann::json* node = from_item.first(item);
  if (node == nullptr) return std::nullopt;
  if (node->is_string()) return node->get<std::string>();
  if (!node->is_number()) return std::nullopt;
  if (!plus_one) return json_value_text(*node);
  // Must come before the signed test, which is also true for unsigned values and would misread
  // those above the signed range.
  if (node->is_number_unsigned()) return plus_one_unsigned(node->get<std::uint64_t>());
  // A negative integer plus one cannot overflow.
  if (node->is_number_integer()) return std::to_string(node->get<std::int64_t>() + 1);
  return std::nullopt;
}

// Numeric order puts "9" before "10", where text order would not. If either side is no 64-bit
// integer, both are compared as text.
bool cursor_less(std::string_view a, std::string_view b) {
  auto left = as_i64(a);
  auto right = as_i64(b);
  if (left && right) return *left < *right;
  return a < b;
}

// Yields none when no item has a candidate; `run_poll_loop` then keeps the cursor it had.
std::optional<std::string> next_cursor(std::span<const nlohmann::json* const> items,
                                       const util::JsonPath& from_item, bool plus_one) {
  std::optional<std::string> best;
  for (const nlohmann::json* item : items) {
    auto candidate = cursor_candidate(*item, from_item, plus_one);
    if (!candidate) continue;
    if (!best || cursor_less(*best, *candidate)) best = std::move(candidate);
  }
  return best;
}

// The query goes in front of any fragment: "/feed?x=1#top" with "since" and "7" gives
// "/feed?x=1&since=7#top".
std::string url_with_cursor(std::string_view url, std::string_view param, std::string_view cursor) {
  const std::size_t hash = std::min(url.find('#'), url.size());
  const std::string_view base = url.substr(0, hash);
  std::string out(base);
  const std::size_t question = base.find('?');
  // A base that already ends in its only "?" needs no separator.
  if (question == std::string_view::npos)
    out.push_back('?');
  else if (question + 1 < base.size())
    out.push_back('&');
  form_encode(out, param);
  out.push_back('=');
  form_encode(out, cursor);
  out.append(url.substr(hash));
  return out;
}

PollLimits poll_limits(std::uint64_t interval_secs) {
  // Large enough for any real wait, small enough that milliseconds fit 64 bits.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
  const std::uint64_t period = std::min(std::max<std::uint64_t>(interval_secs, 5), kLongest);
  // An interval of 1 counts as 5 and gives 10 s for both limits; 60 gives 120 s in total and 15 s
  // to connect.
  const std::chrono::milliseconds total =
      std::chrono::seconds(static_cast<std::int64_t>(2 * period));
  return PollLimits{total, std::min<std::chrono::milliseconds>(std::chrono::seconds(15), total)};
}

// With a period of 10 s and a poll due at 100 s, starting at 100.002 gives 110 and the schedule
// does not drift. Starting at 103 gives 113, so missed ticks are not made up in a burst.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::time_point served,
                                                std::chrono::steady_clock::duration period) {
  // A timer always fires a little after its time; only a clear delay (a poll
  // that outlasted the period) moves the schedule.
  constexpr auto kSlack = std::chrono::milliseconds(5);
  if (served > due + kSlack) return served + period;
  return due + period;
}

std::chrono::steady_clock::duration poll_period(std::uint64_t interval_secs) {
  // At nanosecond resolution 2^32 seconds is about 4.3e18 ticks, which still fits a signed 64-bit
  // count.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 32;  // about 136 years
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(interval_secs, kLongest)));
}

}  // namespace kavo::connectors
