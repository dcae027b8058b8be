/*
 * Parses a timestamp with a UTC offset into seconds and nanoseconds. A strict fixed-position
 * reader is tried first, then a scanner that allows blanks and short fields; both fill the same
 * Fields, and the checks on offset, year and month length run once for either. The scanner's
 * helpers take the text by reference and remove what they read, so the order of their calls is the
 * grammar. The first refusal decides the message.
 */
#include "util/time/parse.hpp"

#include <cstdint>
#include <optional>

#include "util/text/unicode_trim.hpp"

namespace kavo::util {
namespace {

enum class Reason { OutOfRange, NotEnough, Invalid, TooShort, TooLong };

std::string reason_text(Reason reason) {
  switch (reason) {
    case Reason::OutOfRange:
      return "input is out of range";
    case Reason::NotEnough:
      return "input is not enough for unique date and time";
    case Reason::Invalid:
      return "input contains invalid characters";
    case Reason::TooShort:
      return "premature end of input";
    case Reason::TooLong:
      return "trailing input";
  }
  // Reached only for a value outside the enumeration.
  return "no possible date and time matching input";
}

template <typename T>
using Step = std::expected<T, Reason>;

std::string_view trim_start(std::string_view s) {
  return trim_unicode_start(s);
}

// Reads between `min` and `max` decimal digits.
Step<std::int64_t> number(std::string_view& s, std::size_t min, std::size_t max) {
  // Too little text is reported before its characters are looked at. A non-digit among the first
  // `min` characters is Invalid; a later one just ends the number and stays in `s`.
  if (s.size() < min) return std::unexpected(Reason::TooShort);
  std::int64_t n = 0;
  std::size_t i = 0;
  for (; i < s.size() && i < max; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') {
      if (i < min) return std::unexpected(Reason::Invalid);
      break;
    }
    // Tested before the multiplication, so the signed value cannot overflow however many digits
    // are allowed.
    if (n > (INT64_MAX - (c - '0')) / 10) return std::unexpected(Reason::OutOfRange);
    n = n * 10 + (c - '0');
  }
  s.remove_prefix(i);
  return n;
}

// Skips blanks before the digits, not after them. With two digits allowed, "123" yields 12 and
// leaves the "3" for the next step to refuse.
Step<std::int64_t> field(std::string_view& s, std::size_t max_digits, std::int64_t lo,
                         std::int64_t hi) {
  s = trim_start(s);
  auto v = number(s, 1, max_digits);
  if (!v) return v;
  if (*v < lo || *v > hi) return std::unexpected(Reason::OutOfRange);
  return v;
}

Step<std::int64_t> year(std::string_view& s) {
  s = trim_start(s);
  Step<std::int64_t> v;
  // Only a signed year may have more than four digits. An unsigned "12024-" yields 1202, and the
  // "4" then fails where the dash is expected.
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    const bool negative = s.front() == '-';
    s.remove_prefix(1);
    v = number(s, 1, SIZE_MAX);
    if (v && negative) *v = -*v;
  } else {
    v = number(s, 1, 4);
  }
  // Such a year is refused here, ahead of any fault further on in the text.
  if (v && (*v < INT32_MIN || *v > INT32_MAX)) return std::unexpected(Reason::OutOfRange);
  return v;
}

// A blank run, then the literal character.
Step<void> literal(std::string_view& s, char c) {
  s = trim_start(s);
  if (s.empty()) return std::unexpected(Reason::TooShort);
  if (s.front() != c) return std::unexpected(Reason::Invalid);
  s.remove_prefix(1);
  return {};
}

// Nine digits of nanoseconds from the fraction; further digits are dropped.
Step<std::int64_t> fraction(std::string_view& s) {
  const std::size_t before = s.size();
  auto v = number(s, 1, 9);
  if (!v) return v;
  std::int64_t scaled = *v;
  // Scales by the digits actually read: ".5" consumes one, so 5 is multiplied by ten eight times
  // and gives 500000000.
  for (std::size_t consumed = before - s.size(); consumed < 9; ++consumed) scaled *= 10;
  while (!s.empty() && s.front() >= '0' && s.front() <= '9') s.remove_prefix(1);
  return scaled;
}

// Reads "utc" in any case, Z, or a signed hour and minute, and yields seconds east of UTC:
// "+05:30" gives 5 * 3600 + 30 * 60 = 19800.
Step<std::int64_t> offset_seconds(std::string_view& s) {
  if (s.size() >= 3) {
    // Setting bit 0x20 folds an ASCII capital onto its small letter; no other byte turns into one
    // of the three letters compared.
    const auto lower = [&](std::size_t i) { return static_cast<char>(s[i] | 0x20); };
    if (lower(0) == 'u' && lower(1) == 't' && lower(2) == 'c') {
      s.remove_prefix(3);
      return 0;
    }
  }
  if (!s.empty() && (s.front() == 'Z' || s.front() == 'z')) {
    s.remove_prefix(1);
    return 0;
  }
  bool negative = false;
  if (s.empty()) return std::unexpected(Reason::TooShort);
  if (s.front() == '+') {
    s.remove_prefix(1);
  } else if (s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  } else if (s.starts_with("\xE2\x88\x92")) {  // U+2212 minus sign
    negative = true;
    s.remove_prefix(3);
  } else {
    return std::unexpected(Reason::Invalid);
  }
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() < 2) return std::unexpected(Reason::TooShort);
  if (!is_digit(s[0]) || !is_digit(s[1])) return std::unexpected(Reason::Invalid);
  // Any two digits pass, even 99; parse_rfc3339_lenient refuses offsets of a day or more.
  const std::int64_t hours = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  // Skips any run of colons and blanks, even an empty one, so "+0530", "+05:30" and "+05 : 30"
  // read alike.
  for (;;) {
    if (!s.empty() && s.front() == ':') {
      s.remove_prefix(1);
      continue;
    }
    const std::string_view trimmed = trim_start(s);
    if (trimmed.size() == s.size()) break;
    s = trimmed;
  }
  // Minutes are required: "+05" alone ends too early.
  if (s.size() < 2) return std::unexpected(Reason::TooShort);
  // 60 to 99 are proper digits but no minute, so they count as out of range, not as invalid
  // characters.
  if (s[0] >= '6' && s[0] <= '9' && is_digit(s[1])) return std::unexpected(Reason::OutOfRange);
  if (!(s[0] >= '0' && s[0] <= '5') || !is_digit(s[1])) return std::unexpected(Reason::Invalid);
  const std::int64_t minutes = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  const std::int64_t total = hours * 3600 + minutes * 60;
  return negative ? -total : total;
}

bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` indexes the table and must be 1 to 12, which both readers ensure.
unsigned days_in_month(std::int64_t y, std::int64_t m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The values as written, before the offset is applied. `nanos` stays below 1000000000, and
// `offset` stays 0 after the canonical reader, whose form ends in Z.
struct Fields {
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  std::int64_t offset = 0;
};

Step<Fields> scan(std::string_view s) {
  Fields f;
  auto y = year(s);
  if (!y) return std::unexpected(y.error());
  f.year = *y;
  if (auto ok = literal(s, '-'); !ok) return std::unexpected(ok.error());
  auto mo = field(s, 2, 1, 12);
  if (!mo) return std::unexpected(mo.error());
  f.month = *mo;
  if (auto ok = literal(s, '-'); !ok) return std::unexpected(ok.error());
  // Only the general limit of 31 is checked here; the month's own length is checked once the
  // fields are complete.
  auto d = field(s, 2, 1, 31);
  if (!d) return std::unexpected(d.error());
  f.day = *d;
  // A bare date is well-formed so far but names no moment, hence a reason of its own.
  if (s.empty()) return std::unexpected(Reason::NotEnough);
  if (s.front() != 'T' && s.front() != 't' && s.front() != ' ')
    return std::unexpected(Reason::Invalid);
  s.remove_prefix(1);
  auto h = field(s, 2, 0, 23);
  if (!h) return std::unexpected(h.error());
  f.hour = *h;
  if (auto ok = literal(s, ':'); !ok) return std::unexpected(ok.error());
  auto mi = field(s, 2, 0, 59);
  if (!mi) return std::unexpected(mi.error());
  f.minute = *mi;
  if (auto ok = literal(s, ':'); !ok) return std::unexpected(ok.error());
  // 60 is let through for leap seconds.
  auto se = field(s, 2, 0, 60);
  if (!se) return std::unexpected(se.error());
  f.second = *se;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    auto n = fraction(s);
    if (!n) return std::unexpected(n.error());
    f.nanos = *n;
  }
  s = trim_start(s);
  auto off = offset_seconds(s);
  if (!off) return std::unexpected(off.error());
  f.offset = *off;
  // Trailing blanks are accepted, anything else is not.
  if (!trim_start(s).empty()) return std::unexpected(Reason::TooLong);
  return f;
}

// The form every event is written in, "2024-05-01T12:00:00.123456789Z" (any
// number of fraction digits, or none), read without the lenient scan's steps. It
// yields exactly the fields `scan` would; anything else, and any field out of its
// range, is left to `scan`, which also words the refusals.
std::optional<Fields> scan_canonical(std::string_view s) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  // The extra byte is the closing Z. This check keeps every index into the shape inside the text.
  if (s.size() < kShape.size() + 1 || s.back() != 'Z') return std::nullopt;
  // The cast wraps characters below '0' to large values ('/' gives 255), so the single test `> 9`
  // refuses both sides.
  const auto digit = [&](std::size_t i) { return static_cast<unsigned char>(s[i] - '0'); };
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? digit(i) > 9 : s[i] != kShape[i]) return std::nullopt;
  }
  const auto two = [&](std::size_t i) { return std::int64_t{digit(i)} * 10 + digit(i + 1); };
  Fields f;
  f.year = two(0) * 100 + two(2);
  f.month = two(5);
  f.day = two(8);
  f.hour = two(11);
  f.minute = two(14);
  f.second = two(17);
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour > 23 || f.minute > 59 ||
      f.second > 60)
    return std::nullopt;
  std::size_t i = kShape.size();
  const std::size_t end = s.size() - 1;  // the 'Z'
  if (i == end) return f;
  // A dot with no digit after it goes to `scan`, which refuses it.
  if (s[i] != '.' || i + 1 == end) return std::nullopt;
  std::size_t digits = 0;
  for (++i; i < end; ++i, ++digits) {
    if (digit(i) > 9) return std::nullopt;
    // Digits past the ninth are still checked and counted but add nothing, which matches
    // `fraction`.
    if (digits < 9) f.nanos = f.nanos * 10 + digit(i);
  }
  // Pads a short fraction: ".123" is multiplied by ten six times and gives 123000000.
  for (; digits < 9; ++digits) f.nanos *= 10;
  return f;
}

}  // namespace

std::expected<UtcTime, std::string> parse_rfc3339_lenient(std::string_view text) {
  Step<Fields> fields;
  if (auto canonical = scan_canonical(text)) {
    fields = *canonical;
  } else {
    fields = scan(text);
  }
  if (!fields) return std::unexpected(reason_text(fields.error()));
  const Fields& f = *fields;
  const auto out_of_range = [] { return std::unexpected(reason_text(Reason::OutOfRange)); };
  // "+23:59" passes; "+24:00" is exactly 86400 and does not.
  if (f.offset <= -86400 || f.offset >= 86400) return out_of_range();
  if (f.year < kMinReadableYear || f.year > kMaxReadableYear) return out_of_range();
  // Refuses dates such as 30 February, which both readers let through.
  if (f.day > static_cast<std::int64_t>(days_in_month(f.year, f.month))) return out_of_range();
  // A leap second (:60) has no place of its own in UTC seconds since the epoch; it
  // reads as the first second of the next minute, the way POSIX time counts it.
  const std::int64_t days =
      days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  // The offset is subtracted because it counts east of UTC. For 02:00:00+05:30 that is 7200 -
  // 19800 = -12600, which is 20:30 on the day before.
  const std::int64_t seconds = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - f.offset;
  static const std::int64_t min_seconds = days_from_civil(kMinReadableYear, 1, 1) * 86400;
  static const std::int64_t max_seconds = days_from_civil(kMaxReadableYear, 12, 31) * 86400 + 86399;
  // The year was checked as written; the offset or a leap second can still carry the moment past
  // either end of the range.
  if (seconds < min_seconds || seconds > max_seconds) return out_of_range();
  return UtcTime{seconds, static_cast<std::uint32_t>(f.nanos)};
}

}  // namespace kavo::util
