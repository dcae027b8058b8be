/*
 * Checks cron parsing and the search for the next matching time with tables of cases. The parse
 * tests compare each field's bit set, written out as a list of numbers, or the exact error text.
 * The occurrence test sets the process's time zone for each row, parses the expression and
 * searches repeatedly, each search starting from the time just found. Expected times are parsed to
 * instants, so the offset they are written with does not affect the comparison.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "util/cron/next.hpp"
#include "util/cron/schedule.hpp"
#include "util/time/parse.hpp"

namespace kavo::util {
namespace {

// Bits 0, 20 and 40 give "0,20,40". The scan covers all N bits, so a bit set outside the field's
// range shows up too.
template <std::size_t N>
std::string listed(const std::bitset<N>& bits) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (!bits[i]) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(i);
  }
  return out;
}

// Seconds come first even for expressions of five fields, which have none; those rows expect
// second 0, as the shorthands do.
struct FormCase {
  const char* expression;
  const char* seconds;
  const char* minutes;
  const char* hours;
  const char* days_of_month;
  const char* months;
  const char* days_of_week;
};

TEST(CronParse, FieldForms) {
  const FormCase cases[] = {
      {"* * * * *", "0", "", "", "", "", ""},
      {"1,5-7,*/20 0 0 1 1 *", "0,1,5,6,7,20,40", "0", "0", "1", "1", ""},
      {"0 10/20 * * * *", "0", "10,30,50", "", "", "", ""},
      {"0 0-30/10 8-10/2 * * *", "0", "0,10,20,30", "8,10", "", "", ""},
      {"0 0 1 jan,Mar-MAY *", "0", "0", "0", "1", "1,3,4,5", ""},
      {"0 0 * * mon-FRI", "0", "0", "0", "", "", "1,2,3,4,5"},
      {"0 0 * * 7", "0", "0", "0", "", "", "0"},
      {"0 0 * * 5-7", "0", "0", "0", "", "", "0,5,6"},
      {"0 0 ? * ?", "0", "0", "0", "", "", ""},
      {"0 0 */100 * * *", "0", "0", "0", "", "", ""},
      {"@hourly", "0", "0", "", "", "", ""},
      {"@daily", "0", "0", "0", "", "", ""},
      {"@weekly", "0", "0", "0", "", "", "0"},
      {"@monthly", "0", "0", "0", "1", "", ""},
      {"@yearly", "0", "0", "0", "1", "1", ""},
      {"  0\t0  1 1 *  ", "0", "0", "0", "1", "1", ""},
  };
  // Empty expectation: the field is full.
  auto check = [](const auto& bits, const char* expected, std::size_t first, std::size_t last,
                  const char* expression, const char* field) {
    std::string want = expected;
    if (want.empty()) {
      // Days of the month and months start at 1, so a stray bit 0 in them makes the comparison
      // fail.
      for (std::size_t i = first; i <= last; ++i) {
        if (!want.empty()) want += ',';
        want += std::to_string(i);
      }
    }
    EXPECT_EQ(listed(bits), want) << expression << " " << field;
  };
  for (const FormCase& c : cases) {
    auto s = parse_cron(c.expression);
    // Ends the test on a parse failure, because the checks below dereference the result.
    ASSERT_TRUE(s) << c.expression << ": " << s.error();
    check(s->seconds, c.seconds, 0, 59, c.expression, "seconds");
    check(s->minutes, c.minutes, 0, 59, c.expression, "minutes");
    check(s->hours, c.hours, 0, 23, c.expression, "hours");
    check(s->days_of_month, c.days_of_month, 1, 31, c.expression, "days");
    check(s->months, c.months, 1, 12, c.expression, "months");
    check(s->days_of_week, c.days_of_week, 0, 6, c.expression, "weekdays");
  }
}

TEST(CronParse, Errors) {
  // The number beyond 64 bits must be reported as written, not wrapped into range. Names belong to
  // their field, so MON is no month, and ? is refused in hours though both day fields take it.
  // Month and weekday names ignore case, but shorthands do not: @Daily is an error.
  const std::pair<const char*, const char*> cases[] = {
      {"61 * * * * *", "value 61 out of range 0-59 in the seconds field"},
      {"60 * * * *", "value 60 out of range 0-59 in the minutes field"},
      {"0 24 * * *", "value 24 out of range 0-23 in the hours field"},
      {"0 0 0 * *", "value 0 out of range 1-31 in the day of month field"},
      {"0 0 * 13 *", "value 13 out of range 1-12 in the month field"},
      {"0 0 * * 8", "value 8 out of range 0-7 in the day of week field"},
      {"0 0 99999999999999999999 * *",
       "value 99999999999999999999 out of range 1-31 in the day of month field"},
      {"0 0 L * *", "invalid value 'L' in the day of month field"},
      {"0 0 15W * *", "invalid value '15W' in the day of month field"},
      {"0 0 * * 5#3", "invalid value '5#3' in the day of week field"},
      {"0 0 * * MON-L", "invalid value 'L' in the day of week field"},
      {"0 0 * JAN-MON *", "invalid value 'MON' in the month field"},
      {"0 ? * * *", "invalid value '?' in the hours field"},
      {"0 0 * * * * *", "expected 5 or 6 fields, found 7"},
      {"* * * *", "expected 5 or 6 fields, found 4"},
      {"", "expected 5 or 6 fields, found 0"},
      {"@reboot", "unsupported shorthand '@reboot'"},
      {"@Daily", "unsupported shorthand '@Daily'"},
      {"0 5-3 * * *", "backwards range 5-3 in the hours field"},
      {"*/0 * * * *", "step 0 in the minutes field"},
      {"0 1-5/ * * *", "missing step in the hours field"},
      {"0 */x * * *", "invalid step 'x' in the hours field"},
      {"0 1,,2 * * *", "empty list item in the hours field"},
      {"0 -3 * * *", "missing value in the hours field"},
  };
  for (const auto& [expression, message] : cases) {
    auto s = parse_cron(expression);
    ASSERT_FALSE(s) << expression;
    EXPECT_EQ(s.error(), message) << expression;
  }
}

// Sets TZ for the scope and tells the C library.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // The value is copied, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty if TZ was not set at all, which differs from an empty TZ; the destructor then removes
  // the variable instead of setting it.
  std::optional<std::string> saved_;
};

// A malformed literal marks the test as failed and yields a default time, so the caller has a
// value to go on with.
UtcTime at(const char* text) {
  auto t = parse_rfc3339_lenient(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(UtcTime{});
}

struct OccurrenceCase {
  const char* zone;
  const char* expression;
  const char* from;
  std::vector<const char*> expected;  // each searched from the one before; "none" ends
};

// When both day fields are restricted, either may match: 13 with FRI gives Friday the 11th, Sunday
// the 13th and Friday the 18th. With * as day of the month the weekday alone decides, so MON-fri
// goes from Friday the 3rd to Monday the 6th.
TEST(CronNext, Occurrences) {
  const OccurrenceCase cases[] = {
      {"UTC",
       "*/5 * * * * *",
       "2025-01-01T00:00:03Z",
       {"2025-01-01T00:00:05Z", "2025-01-01T00:00:10Z"}},
      {"UTC", "*/5 * * * * *", "2025-01-01T00:00:05.5Z", {"2025-01-01T00:00:10Z"}},
      {"UTC", "*/5 * * * * *", "2025-01-01T00:00:55Z", {"2025-01-01T00:01:00Z"}},
      {"UTC",
       "*/5 * * * *",
       "2025-01-01T00:00:00Z",
       {"2025-01-01T00:05:00Z", "2025-01-01T00:10:00Z"}},
      {"UTC",
       "0 30 9 * jan,Feb MON-fri",
       "2025-01-03T00:00:00Z",
       {"2025-01-03T09:30:00Z", "2025-01-06T09:30:00Z"}},
      {"UTC", "0 0 * * 7", "2025-01-01T00:00:00Z", {"2025-01-05T00:00:00Z"}},
      {"UTC",
       "0 0 13 * FRI",
       "2025-07-05T00:00:00Z",
       {"2025-07-11T00:00:00Z", "2025-07-13T00:00:00Z", "2025-07-18T00:00:00Z"}},
      {"UTC",
       "0 0 29 2 *",
       "2025-01-01T00:00:00Z",
       {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
      {"UTC", "0 0 29 2 *", "2099-03-01T00:00:00Z", {"2104-02-29T00:00:00Z"}},
      {"UTC", "0 0 30 2 *", "2025-01-01T00:00:00Z", {"none"}},
      {"UTC", "@weekly", "2025-01-01T00:00:00Z", {"2025-01-05T00:00:00Z"}},
      {"UTC", "0 0 31 * *", "2025-01-31T00:00:00Z", {"2025-03-31T00:00:00Z"}},
      {"UTC", "59 59 23 31 12 *", "2025-06-01T00:00:00Z", {"2025-12-31T23:59:59Z"}},
      // Clocks spring forward from 02:00 to 03:00 on 2025-03-30.
      {"Europe/Berlin",
       "30 2 * * *",
       "2025-03-29T12:00:00+01:00",
       {"2025-03-30T03:00:00+02:00", "2025-03-31T02:30:00+02:00"}},
      {"Europe/Berlin",
       "* * * * * *",
       "2025-03-30T01:59:59+01:00",
       {"2025-03-30T03:00:00+02:00", "2025-03-30T03:00:01+02:00"}},
      {"Europe/Berlin",
       "0 0 2 * * *",
       "2025-03-30T01:00:00+01:00",
       {"2025-03-30T03:00:00+02:00", "2025-03-31T02:00:00+02:00"}},
      // Clocks fall back from 03:00 to 02:00 on 2025-10-26: the repeated hour counts once.
      {"Europe/Berlin",
       "30 2 * * *",
       "2025-10-25T12:00:00+02:00",
       {"2025-10-26T02:30:00+02:00", "2025-10-27T02:30:00+01:00"}},
      {"Europe/Berlin", "30 2 * * *", "2025-10-26T02:10:00+01:00", {"2025-10-27T02:30:00+01:00"}},
      {"Europe/Berlin", "30 2 * * *", "2025-10-26T02:30:00+02:00", {"2025-10-27T02:30:00+01:00"}},
      {"Europe/Berlin",
       "*/20 * * * *",
       "2025-10-26T02:50:00+02:00",
       {"2025-10-26T03:00:00+01:00", "2025-10-26T03:20:00+01:00"}},
  };
  for (const OccurrenceCase& c : cases) {
    // Lives for one row, and must be in place before process_time_zone is called below.
    ZoneScope zone(c.zone);
    auto schedule = parse_cron(c.expression);
    ASSERT_TRUE(schedule) << c.expression;
    UtcTime after = at(c.from);
    for (const char* expected : c.expected) {
      auto next = next_occurrence(*schedule, after, process_time_zone());
      if (std::string(expected) == "none") {
        EXPECT_FALSE(next) << c.expression << " from " << c.from;
        break;
      }
      ASSERT_TRUE(next) << c.expression << " from " << c.from << ", expected " << expected;
      EXPECT_EQ(to_rfc3339(*next), to_rfc3339(at(expected)))
          << c.zone << " " << c.expression << " from " << c.from;
      // Searching from the found time also shows that a match does not return itself.
      after = *next;
    }
  }
}

}  // namespace
}  // namespace kavo::util
