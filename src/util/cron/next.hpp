// The next firing of a cron schedule in a time zone.
//
// Occurrences are local wall-clock times. A wall time that happens twice (the
// clocks fall back) counts at its earlier instant; one that does not happen
// (the clocks spring forward) moves forward second by second, at most an
// hour, to the first wall time that does. The search gives up after 400
// years of wall-clock time: the Gregorian calendar repeats itself then, so a
// schedule with no match within them has none at all.
#pragma once

#include <cstdint>
#include <optional>

#include "util/cron/schedule.hpp"
#include "util/time/time.hpp"

namespace kavo::util {

// The offset of local time from UTC at an instant, in seconds east of UTC.
class TimeZoneOffsets {
 public:
  virtual ~TimeZoneOffsets() = default;
  virtual std::int64_t utc_offset(std::int64_t utc_seconds) const = 0;
};

// The process's local time zone as `localtime_r` sees it under `TZ`. The C
// library reads `TZ` once; call tzset() after changing it.
const TimeZoneOffsets& process_time_zone();

// The first instant strictly after the whole second of `after` whose local
// wall-clock time matches the schedule, or none.
[[nodiscard]] std::optional<UtcTime> next_occurrence(const CronSchedule& schedule, UtcTime after,
                                                     const TimeZoneOffsets& zone);

}  // namespace kavo::util
