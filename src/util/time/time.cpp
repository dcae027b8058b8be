#include "util/time/time.hpp"

#include <charconv>
#include <ctime>

namespace kavo::util {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kDaysPerEra = 146'097;  // 400 Gregorian years
// Days from 0000-03-01 (the start of the algorithm's era 0) to 1970-01-01.
constexpr std::int64_t kEpochShift = 719'468;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

void append_padded(std::string& out, std::uint64_t value, int width) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  for (auto len = end - digits; len < width; ++len) out.push_back('0');
  out.append(digits, end);
}

void append_year(std::string& out, std::int64_t year) {
  if (year >= 0 && year <= 9999) {
    append_padded(out, static_cast<std::uint64_t>(year), 4);
    return;
  }
  out.push_back(year < 0 ? '-' : '+');
  // The magnitude of an int64 year always fits in uint64, INT64_MIN included.
  const std::uint64_t magnitude = year < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(year)
                                           : static_cast<std::uint64_t>(year);
  append_padded(out, magnitude, 4);
}

void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  out.push_back('.');
  if (nanos % 1'000'000 == 0) {
    append_padded(out, nanos / 1'000'000, 3);
  } else if (nanos % 1'000 == 0) {
    append_padded(out, nanos / 1'000, 6);
  } else {
    append_padded(out, nanos, 9);
  }
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years start in March so that the leap day is the last day of the year.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                                            // [0, 399]
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;                         // [0, 11]
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                    // [0, 146096]
  return era * kDaysPerEra + doe - kEpochShift;
}

CivilDate civil_from_days(std::int64_t days) {
  // Shift in two steps, era first, so that days near INT64_MIN/MAX cannot overflow.
  const std::int64_t era = floor_div(days, kDaysPerEra);
  const std::int64_t shifted = days - era * kDaysPerEra + kEpochShift;  // [719468, 865564]
  const std::int64_t era_adj = era + shifted / kDaysPerEra;
  const std::int64_t doe = shifted % kDaysPerEra;                                  // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era_adj * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

CivilTime to_civil(UtcTime time) {
  const std::int64_t days = floor_div(time.seconds, kSecondsPerDay);
  // From the remainder, not days * 86400, which leaves int64 near its minimum.
  std::int64_t second_of_day = time.seconds % kSecondsPerDay;
  if (second_of_day < 0) second_of_day += kSecondsPerDay;
  CivilTime civil;
  civil.date = civil_from_days(days);
  civil.hour = static_cast<unsigned>(second_of_day / 3600);
  civil.minute = static_cast<unsigned>(second_of_day / 60 % 60);
  civil.second = static_cast<unsigned>(second_of_day % 60);
  civil.nanos = time.nanos;
  return civil;
}

std::optional<UtcTime> from_civil(const CivilTime& c) {
  static constexpr unsigned kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (c.date.month < 1 || c.date.month > 12 || c.date.day < 1 ||
      c.date.day > kDaysInMonth[c.date.month - 1] || c.hour > 23 || c.minute > 59 ||
      c.second > 59 || c.nanos > 999'999'999) {
    return std::nullopt;
  }
  if (c.date.month == 2 && c.date.day == 29) {
    const std::int64_t y = c.date.year;
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    if (!leap) return std::nullopt;
  }
  // Keep the day arithmetic itself in its exact range; beyond it no instant fits anyway.
  constexpr std::int64_t kYearLimit = 300'000'000'000;
  if (c.date.year > kYearLimit || c.date.year < -kYearLimit) return std::nullopt;
  const std::int64_t days = days_from_civil(c.date.year, c.date.month, c.date.day);
  std::int64_t second_of_day = std::int64_t{c.hour} * 3600 + c.minute * 60 + c.second;
  // For days before the epoch, multiply one day nearer to zero and add a negative
  // remainder: the earliest representable instant lies inside its day, whose start
  // is itself out of range.
  std::int64_t day_start_days = days;
  if (days < 0) {
    day_start_days = days + 1;
    second_of_day -= kSecondsPerDay;
  }
  std::int64_t seconds = 0;
  if (__builtin_mul_overflow(day_start_days, kSecondsPerDay, &seconds) ||
      __builtin_add_overflow(seconds, second_of_day, &seconds)) {
    return std::nullopt;
  }
  return UtcTime{seconds, c.nanos};
}

UtcTime now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UtcTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

void append_rfc3339(std::string& out, UtcTime time, UtcSuffix suffix) {
  const CivilTime c = to_civil(time);
  append_year(out, c.date.year);
  out.push_back('-');
  append_padded(out, c.date.month, 2);
  out.push_back('-');
  append_padded(out, c.date.day, 2);
  out.push_back('T');
  append_padded(out, c.hour, 2);
  out.push_back(':');
  append_padded(out, c.minute, 2);
  out.push_back(':');
  append_padded(out, c.second, 2);
  append_fraction(out, c.nanos);
  out.append(suffix == UtcSuffix::Z ? "Z" : "+00:00");
}

std::string to_rfc3339(UtcTime time, UtcSuffix suffix) {
  std::string out;
  out.reserve(40);
  append_rfc3339(out, time, suffix);
  return out;
}

}  // namespace kavo::util
