// Text shapes shared by the run listing and the terminal browser: ids
// shortened in the middle and durations written for people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/time/time.hpp"

namespace kavo::cli {

// A signed span of time: `seconds` may be negative, `nanos` is always 0 to
// 999 999 999 and counts forward from `seconds`.
struct SignedDuration {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend bool operator==(const SignedDuration&, const SignedDuration&) = default;
};

// `end` minus `start` (seconds saturate at the 64-bit limits).
[[nodiscard]] SignedDuration duration_between(util::UtcTime start, util::UtcTime end);

// Whole milliseconds, truncated toward zero (saturated to 64 bits).
[[nodiscard]] std::int64_t whole_millis(SignedDuration duration);

// "1:02:03" from an hour on, "2:03" from a minute on, "3.250s" below; a
// negative span as "-" before the seconds form of its size ("-1.500s").
[[nodiscard]] std::string format_duration(SignedDuration duration);

// The text when it fits in `max_bytes`, else its head, "…" and its tail, cut at
// character boundaries so that the whole takes at most `max_bytes` - 1 + 3 bytes.
[[nodiscard]] std::string shorten_middle(std::string_view text, std::size_t max_bytes);

// The number of characters (not bytes) of well-formed UTF-8 text.
[[nodiscard]] std::size_t char_count(std::string_view text);

// Appends the text and then blanks up to `width` characters.
void append_padded(std::string& out, std::string_view text, std::size_t width);

// "14:03:07.250": the UTC time of day to the millisecond.
void append_utc_clock(std::string& out, util::UtcTime time);

// "2026-01-01 19:00": the machine's local time (TZ counts) to the minute; a
// time the C library cannot convert is shown in UTC.
void append_local_minute(std::string& out, util::UtcTime time);

}  // namespace kavo::cli
