#include "util/cron/next.hpp"

#include <time.h>

#include <array>

namespace kavo::util {
namespace {

constexpr std::int64_t kDay = 86'400;
// 400 Gregorian years, after which weekdays and leap years repeat.
constexpr std::int64_t kCalendarCycle = 146'097 * kDay;
constexpr std::int64_t kLongestGap = 3'600;

class LocalTimeZone final : public TimeZoneOffsets {
 public:
  std::int64_t utc_offset(std::int64_t utc_seconds) const override {
    const time_t t = static_cast<time_t>(utc_seconds);
    struct tm local{};
    if (localtime_r(&t, &local) == nullptr) return 0;
    return local.tm_gmtoff;
  }
};

unsigned weekday_of(std::int64_t days) {
  // 1970-01-01 was a Thursday (4).
  std::int64_t w = (days + 4) % 7;
  return static_cast<unsigned>(w < 0 ? w + 7 : w);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The first wall-clock time (as seconds of a clock that runs in local time)
// at or after `local` that the schedule matches, up to `limit`.
std::optional<std::int64_t> next_local_match(const CronSchedule& s, std::int64_t local,
                                             std::int64_t limit) {
  while (local <= limit) {
    const std::int64_t days = floor_div(local, kDay);
    const std::int64_t day_start = days * kDay;
    const std::int64_t in_day = local - day_start;
    const CivilDate date = civil_from_days(days);
    if (!s.months[date.month]) {
      const bool december = date.month == 12;
      local =
          days_from_civil(december ? date.year + 1 : date.year, december ? 1 : date.month + 1, 1) *
          kDay;
      continue;
    }
    if (!s.matches_day(date.day, weekday_of(days))) {
      local = day_start + kDay;
      continue;
    }
    const auto hour = static_cast<unsigned>(in_day / 3600);
    if (!s.hours[hour]) {
      local = day_start + (hour + 1) * 3600;
      continue;
    }
    const auto minute = static_cast<unsigned>(in_day % 3600 / 60);
    if (!s.minutes[minute]) {
      local = day_start + hour * 3600 + (minute + 1) * 60;
      continue;
    }
    if (!s.seconds[static_cast<unsigned>(in_day % 60)]) {
      ++local;
      continue;
    }
    return local;
  }
  return std::nullopt;
}

// The earliest instant whose wall-clock time is `local`, or none when the
// clocks skip it. The offsets tried are those in force a day either side.
std::optional<std::int64_t> earliest_instant(std::int64_t local, const TimeZoneOffsets& zone) {
  const std::array<std::int64_t, 3> offsets = {
      zone.utc_offset(local - kDay), zone.utc_offset(local), zone.utc_offset(local + kDay)};
  std::optional<std::int64_t> best;
  for (std::int64_t offset : offsets) {
    const std::int64_t instant = local - offset;
    if (zone.utc_offset(instant) != offset) continue;
    if (!best || instant < *best) best = instant;
  }
  return best;
}

}  // namespace

const TimeZoneOffsets& process_time_zone() {
  static const LocalTimeZone zone;
  return zone;
}

std::optional<UtcTime> next_occurrence(const CronSchedule& schedule, UtcTime after,
                                       const TimeZoneOffsets& zone) {
  const std::int64_t start = after.seconds + 1;
  std::int64_t local = start + zone.utc_offset(start);
  const std::int64_t limit = local + kCalendarCycle;
  while (true) {
    const auto match = next_local_match(schedule, local, limit);
    if (!match) return std::nullopt;
    auto instant = earliest_instant(*match, zone);
    for (std::int64_t shift = 1; !instant && shift <= kLongestGap; ++shift) {
      instant = earliest_instant(*match + shift, zone);
    }
    if (!instant) return std::nullopt;
    // A wall time repeated after the clocks fell back maps to its earlier
    // instant, which may already be behind us: look further.
    if (*instant >= start) return UtcTime{*instant, 0};
    local = *match + 1;
  }
}

}  // namespace kavo::util
