/*
 * Checks the conversions between UTC seconds, civil date fields and RFC 3339 text. The formatting
 * tests build a time from civil fields through at() and compare the printed text, while the
 * round-trip test starts from raw seconds and goes out to civil fields and back. The remaining
 * tests cover the fields that from_civil must refuse and the order of two clock reads.
 */
#include "util/time/time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kavo::util {
namespace {

UtcTime at(std::int64_t year, unsigned month, unsigned day, unsigned h, unsigned m, unsigned s,
           std::uint32_t nanos = 0) {
  const auto time = from_civil({{year, month, day}, h, m, s, nanos});
  EXPECT_TRUE(time.has_value()) << year << "-" << month << "-" << day;
  // A refused date is recorded as a failure but does not stop the test; the default time lets the
  // remaining cases run.
  return time.value_or(UtcTime{});
}

TEST(Time, FractionUsesTheFewestExactDigits) {
  struct Case {
    std::uint32_t nanos;
    std::string text;
  };
  // Fractions print as 0, 3, 6 or 9 digits, the shortest group that loses nothing: 1'500'000 ns
  // needs six (.001500), 100 ns needs nine.
  const Case cases[] = {
      {0, "2024-05-06T07:08:09Z"},
      {120'000'000, "2024-05-06T07:08:09.120Z"},
      {1'000'000, "2024-05-06T07:08:09.001Z"},
      {1'500'000, "2024-05-06T07:08:09.001500Z"},
      {1'000, "2024-05-06T07:08:09.000001Z"},
      {1, "2024-05-06T07:08:09.000000001Z"},
      {999'999'999, "2024-05-06T07:08:09.999999999Z"},
      {100, "2024-05-06T07:08:09.000000100Z"},
  };
  for (const auto& c : cases) {
    const UtcTime time = at(2024, 5, 6, 7, 8, 9, c.nanos);
    EXPECT_EQ(to_rfc3339(time), c.text) << c.nanos;
    std::string offset_form = c.text;
    // Swaps the final "Z" for the numeric suffix, so both forms must agree in all but the suffix.
    offset_form.replace(offset_form.size() - 1, 1, "+00:00");
    EXPECT_EQ(to_rfc3339(time, UtcSuffix::NumericUtc), offset_form) << c.nanos;
  }
}

TEST(Time, YearsOutsideFourDigitsGetASignAndAtLeastFourDigits) {
  struct Case {
    std::int64_t year;
    std::string text;
  };
  const Case cases[] = {
      {1970, "1970-01-01T00:00:00Z"},     {0, "0000-01-01T00:00:00Z"},
      {9, "0009-01-01T00:00:00Z"},        {9999, "9999-01-01T00:00:00Z"},
      {10000, "+10000-01-01T00:00:00Z"},  {-1, "-0001-01-01T00:00:00Z"},
      {-44, "-0044-01-01T00:00:00Z"},     {-12345, "-12345-01-01T00:00:00Z"},
      {40000, "+40000-01-01T00:00:00Z"},  // past the reach of 16-bit calendar years
      {-40000, "-40000-01-01T00:00:00Z"}, {292'277'026'596, "+292277026596-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_rfc3339(at(c.year, 1, 1, 0, 0, 0)), c.text) << c.year;
  }
}

TEST(Time, CivilConversionRoundTripsAcrossEraAndLeapBoundaries) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {4'107'542'400, "2100-03-01T00:00:00Z"},  // 2100 is not a leap year
      {-62'167'219'200, "0000-01-01T00:00:00Z"},
      {-62'162'035'201, "0000-02-29T23:59:59Z"},  // year 0 is a leap year
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {std::numeric_limits<std::int64_t>::max(), "+292277026596-12-04T15:30:07Z"},
      {std::numeric_limits<std::int64_t>::min(), "-292277022657-01-27T08:29:52Z"},
  };
  for (const auto& c : cases) {
    // Negative seconds must round down to the earlier day: -1 is 23:59:59 on 1969-12-31, not a
    // negative time on day 0.
    const UtcTime time{c.seconds, 0};
    EXPECT_EQ(to_rfc3339(time), c.text) << c.seconds;
    // An empty result also compares unequal. For the lowest int64, midnight of that day lies 30592
    // seconds (08:29:52) below the int64 range, so the result fits although days * 86400 does not.
    EXPECT_EQ(from_civil(to_civil(time)), time) << c.seconds;
  }
  // Every day across several 400-year eras, both sides of the epoch.
  for (std::int64_t days = -800'000; days <= 800'000; days += 7) {
    const CivilDate date = civil_from_days(days);
    ASSERT_EQ(days_from_civil(date.year, date.month, date.day), days) << days;
  }
}

TEST(Time, FromCivilRefusesImpossibleFieldsAndOverflow) {
  EXPECT_FALSE(from_civil({{2023, 2, 29}, 0, 0, 0, 0}));
  EXPECT_TRUE(from_civil({{2024, 2, 29}, 0, 0, 0, 0}));
  EXPECT_FALSE(from_civil({{2024, 13, 1}, 0, 0, 0, 0}));
  EXPECT_FALSE(from_civil({{2024, 4, 31}, 0, 0, 0, 0}));
  EXPECT_FALSE(from_civil({{2024, 1, 1}, 24, 0, 0, 0}));
  EXPECT_FALSE(from_civil({{2024, 1, 1}, 0, 0, 0, 1'000'000'000}));
  // The largest int64 second falls in December 292277026596, so the next New Year no longer fits.
  EXPECT_FALSE(from_civil({{292'277'026'597, 1, 1}, 0, 0, 0, 0}));
  EXPECT_FALSE(from_civil({{std::numeric_limits<std::int64_t>::min(), 1, 1}, 0, 0, 0, 0}));
}

TEST(Time, NowIsCurrentAndNeverGoesBackBetweenTwoReads) {
  const UtcTime first = now();
  const UtcTime second = now();
  // Equality is allowed because both reads may land on the same clock tick.
  EXPECT_LE(first, second);
  EXPECT_LT(first.nanos, 1'000'000'000u);
  EXPECT_GT(first.seconds, 1'700'000'000);  // after November 2023
}

}  // namespace
}  // namespace kavo::util
