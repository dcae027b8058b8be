// UTC time as whole seconds since 1970-01-01T00:00:00Z plus nanoseconds, with
// civil-date arithmetic over 64-bit day counts, so that any representable instant
// (years far outside 0-9999 included) converts and prints without overflow.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace kavo::util {

struct UtcTime {
  std::int64_t seconds = 0;  // since the Unix epoch, may be negative
  std::uint32_t nanos = 0;   // 0 to 999'999'999

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// The broken-down UTC form of a UtcTime.
struct CivilTime {
  CivilDate date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;  // 0 to 59: UTC seconds since the epoch have no leap seconds
  std::uint32_t nanos = 0;

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date (month and day in range).
// Exact for |year| below about 2.5e16.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// The proleptic Gregorian date of a day count since 1970-01-01; total over int64.
CivilDate civil_from_days(std::int64_t days);

CivilTime to_civil(UtcTime time);

// The instant of a broken-down UTC time; none when the fields are out of range or the
// instant does not fit in 64-bit seconds.
[[nodiscard]] std::optional<UtcTime> from_civil(const CivilTime& civil);

// The UTC wall clock with its full resolution.
UtcTime now();

// RFC 3339 text: four-digit years for 0-9999, otherwise a sign and at least four
// digits; a fraction of none, 3, 6 or 9 digits, the fewest that are exact.
enum class UtcSuffix {
  Z,          // "...Z": the form inside event JSON
  NumericUtc  // "...+00:00": the form of the store's timestamp column
};
void append_rfc3339(std::string& out, UtcTime time, UtcSuffix suffix = UtcSuffix::Z);
std::string to_rfc3339(UtcTime time, UtcSuffix suffix = UtcSuffix::Z);

}  // namespace kavo::util
