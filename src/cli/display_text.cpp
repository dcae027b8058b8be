/*
 * Turns times, durations and long strings into the short text shown to users. A duration is
 * floored seconds plus a non-negative nanosecond part, so -1.9 s is stored as -2 s and 100,000,000
 * ns; the formatting code depends on that form. Text is measured in UTF-8 characters for padding
 * but in bytes for shortening.
 */
#include "cli/display_text.hpp"

#include <time.h>

#include <limits>

#include "util/text/cut.hpp"

namespace kavo::cli {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// UTF-8 bytes after the first in a character have the form 10xxxxxx.
bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The product can exceed 64 bits, hence the 128-bit type.
__int128 total_nanos(SignedDuration d) {
  return static_cast<__int128>(d.seconds) * kNanosPerSecond + d.nanos;
}

void append_two_digits(std::string& out, std::int64_t value) {
  if (value < 10) out += '0';
  out += std::to_string(value);
}

// The remainder is padded to three digits: 1005 becomes "1.005s".
void append_millis_form(std::string& out, std::uint64_t millis) {
  out += std::to_string(millis / 1000);
  out += '.';
  const std::string rest = std::to_string(millis % 1000);
  out.append(3 - rest.size(), '0');
  out += rest;
  out += 's';
}

}  // namespace

SignedDuration duration_between(util::UtcTime start, util::UtcTime end) {
  std::int64_t seconds = 0;
  // A difference too large for 64 bits is clamped to the limit on its side.
  if (__builtin_sub_overflow(end.seconds, start.seconds, &seconds)) {
    return end.seconds < start.seconds
               ? SignedDuration{std::numeric_limits<std::int64_t>::min(), 0}
               : SignedDuration{std::numeric_limits<std::int64_t>::max(), 0};
  }
  std::int64_t nanos = static_cast<std::int64_t>(end.nanos) - start.nanos;
  // Borrows a second to keep nanos non-negative: 10.2 s to 12.1 s gives 2 s and -0.1 s, then 1 s
  // and 0.9 s. At the lowest second there is nothing to borrow, so the result stays there.
  if (nanos < 0) {
    if (seconds == std::numeric_limits<std::int64_t>::min()) return {seconds, 0};
    --seconds;
    nanos += kNanosPerSecond;
  }
  return {seconds, static_cast<std::uint32_t>(nanos)};
}

std::int64_t whole_millis(SignedDuration duration) {
  const __int128 millis = total_nanos(duration) / 1'000'000;  // truncates toward zero
  if (millis > std::numeric_limits<std::int64_t>::max()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (millis < std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(millis);
}

std::string format_duration(SignedDuration duration) {
  std::string out;
  if (duration.seconds < 0) {
    const std::int64_t millis = whole_millis(duration);
    // Splitting a negative count by truncating division would give "-1.-500s";
    // the sign goes once in front of the size instead.
    if (millis < 0) out += '-';
    // Negating as unsigned also works for the lowest 64-bit value, which has no positive
    // counterpart.
    const std::uint64_t size =
        millis < 0 ? 0 - static_cast<std::uint64_t>(millis) : static_cast<std::uint64_t>(millis);
    append_millis_form(out, size);
    return out;
  }
  const std::int64_t s = duration.seconds;
  // 3725 s gives "1:02:05" and 65 s gives "1:05"; fractions are shown only below a minute.
  if (s >= 3600) {
    out += std::to_string(s / 3600);
    out += ':';
    append_two_digits(out, s % 3600 / 60);
    out += ':';
    append_two_digits(out, s % 60);
  } else if (s >= 60) {
    out += std::to_string(s / 60);
    out += ':';
    append_two_digits(out, s % 60);
  } else {
    // Truncates, so 59.9999 s shows as "59.999s" and never as "60.000s".
    append_millis_form(out, static_cast<std::uint64_t>(s) * 1000 + duration.nanos / 1'000'000);
  }
  return out;
}

std::string shorten_middle(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // One is set aside for the ellipsis. With a limit of 10, the alphabet becomes "abcd…vwxyz": four
  // characters, the ellipsis, five characters.
  const std::size_t keep = max_bytes == 0 ? 0 : max_bytes - 1;
  const std::size_t head = keep / 2;
  const std::size_t tail = keep - head;
  std::string out(util::cut_at_char_boundary(text, head));
  out += "\u2026";
  // Moves forward past a split character, so the tail may come out shorter but starts on a whole
  // one.
  std::size_t start = text.size() - tail;
  while (start < text.size() && is_continuation(text[start])) ++start;
  out.append(text.substr(start));
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char byte : text) count += is_continuation(byte) ? 0 : 1;
  return count;
}

// Text already wider than `width` is kept whole.
void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  const std::size_t chars = char_count(text);
  if (chars < width) out.append(width - chars, ' ');
}

void append_utc_clock(std::string& out, util::UtcTime time) {
  const util::CivilTime civil = util::to_civil(time);
  append_two_digits(out, civil.hour);
  out += ':';
  append_two_digits(out, civil.minute);
  out += ':';
  append_two_digits(out, civil.second);
  out += '.';
  const std::string millis = std::to_string(civil.nanos / 1'000'000);
  out.append(3 - millis.size(), '0');
  out += millis;
}

void append_local_minute(std::string& out, util::UtcTime time) {
  const time_t seconds = static_cast<time_t>(time.seconds);
  struct tm local{};
  char text[64];
  // If the local conversion or formatting fails, the same layout is filled with UTC below.
  if (localtime_r(&seconds, &local) != nullptr &&
      strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) > 0) {
    out += text;
    return;
  }
  const util::CivilTime civil = util::to_civil(time);
  out += std::to_string(civil.date.year);
  out += '-';
  append_two_digits(out, civil.date.month);
  out += '-';
  append_two_digits(out, civil.date.day);
  out += ' ';
  append_two_digits(out, civil.hour);
  out += ':';
  append_two_digits(out, civil.minute);
}

}  // namespace kavo::cli
