// Cron schedules: our own parser of the five- or six-field dialect.
//
// Five fields (minute, hour, day of month, month, day of week) fire at second
// 0; six fields put the seconds first. Each field takes `*`, numbers, ranges
// `a-b`, lists `a,b`, steps `*/n`, `a-b/n` and `a/n` (from a to the field's
// end); `?` stands for `*` in the two day fields only. Months and weekdays
// take three-letter names (JAN-DEC, SUN-SAT) in any case; weekday 7 is Sunday
// like 0. The shorthands @yearly, @annually, @monthly, @weekly, @daily,
// @midnight and @hourly stand for their usual expressions. When both day
// fields are restricted (neither is `*` or `?`), a day that matches either
// counts. Anything else (L, W, #, @reboot, seven fields, a backwards range, a
// step of 0) is refused with a message naming the field.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kavo::util {

struct CronSchedule {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // 1 to 31
  std::bitset<13> months;         // 1 to 12
  std::bitset<7> days_of_week;    // 0 (Sunday) to 6
  bool day_of_month_restricted = false;
  bool day_of_week_restricted = false;

  // Whether the calendar day passes both day fields; `weekday` counts from
  // Sunday = 0.
  bool matches_day(unsigned day_of_month, unsigned weekday) const;
};

// The schedule, or a message such as "value 61 out of range 0-59 in the
// seconds field".
[[nodiscard]] std::expected<CronSchedule, std::string> parse_cron(std::string_view expression);

}  // namespace kavo::util
