/*
 * Tests parse_rfc3339_lenient from both sides: loose spellings of a timestamp must yield the right
 * instant, and bad ones must yield an exact error text. Accepted values are compared after
 * to_rfc3339 prints them in UTC, so the first table depends on the formatter as well as the
 * parser.
 */
#include "util/time/parse.hpp"

#include <gtest/gtest.h>

namespace kavo::util {
namespace {

TEST(TimeParse, LenientFormsConvertToUtc) {
  struct Case {
    std::string text;
    std::string utc;
  };
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00, and 00:30 at +01:00 falls on
  // the day before. U+2212 counts as a minus sign, so 12:00 at 01:30 behind UTC is 13:30. Fraction
  // digits past the ninth are dropped, not rounded, and .5 prints as .500. Second 60 rolls into
  // the next minute, which at the end of 2016 is also the next year.
  const Case cases[] = {
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01 12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01t12:00:00z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00 UTC", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00uTc", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00+0200", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:00:00+02 00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:00:00\xC2\xA0+02:\xE2\x80\x83:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:00:00\xE2\x88\x92"
       "01:30",
       "2024-05-01T13:30:00Z"},
      {"2024-5-1T1:2:3Z", "2024-05-01T01:02:03Z"},
      {" 2024 - 05 - 01T 12 : 00 : 00 Z  ", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.123456789123Z", "2024-05-01T12:00:00.123456789Z"},
      {"2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.500Z"},
      {"2024-05-01T00:30:00+01:00", "2024-04-30T23:30:00Z"},
      {"+262143-12-31T23:59:59Z", "+262143-12-31T23:59:59Z"},
      {"-262143-01-01T00:00:00Z", "-262143-01-01T00:00:00Z"},
      {"-0001-03-01T00:00:00Z", "-0001-03-01T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"0099-01-01T00:00:00Z", "0099-01-01T00:00:00Z"},
      // The form events are written in, read by its own short path.
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59.000000001Z", "2024-02-29T23:59:59.000000001Z"},
      {"2024-05-01T12:00:00.1234567899Z", "2024-05-01T12:00:00.123456789Z"},
      {"2024-05-01T12:00:00.05Z", "2024-05-01T12:00:00.050Z"},
      {"0000-12-31T23:59:60.5Z", "0001-01-01T00:00:00.500Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339_lenient(c.text);
    // Stops the test on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
    EXPECT_EQ(to_rfc3339(*t), c.utc) << c.text;
  }
}

TEST(TimeParse, RefusalsGiveTheirReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The reason tells apart text that ends too soon, bad syntax and values out of range. A year of
  // more than four digits needs a sign, so 12345 is a syntax error. The row with year +262143 and
  // offset -01:00 has fields that are valid one by one, but conversion to UTC carries it past the
  // last supported year. Second 60 is accepted in the table above, 61 is not.
  const Case cases[] = {
      {"2024-05-01T12:00:00", "premature end of input"},
      {"", "premature end of input"},
      {"2024-05-01", "input is not enough for unique date and time"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00Z x", "trailing input"},
      {"2024-02-30T12:00:00Z", "input is out of range"},
      {"2023-02-29T12:00:00Z", "input is out of range"},
      {"2024-13-01T12:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:00:00+02:60", "input is out of range"},
      {"+262144-01-01T00:00:00Z", "input is out of range"},
      {"-262144-12-31T23:59:59Z", "input is out of range"},
      {"+262143-12-31T23:59:59-01:00", "input is out of range"},
      {"+99999999999999999999-01-01T00:00:00Z", "input is out of range"},
      {"12345-01-01T00:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00+2", "premature end of input"},
      {"2024-00-01T12:00:00Z", "input is out of range"},
      {"2024-05-00T12:00:00Z", "input is out of range"},
      {"2024-05-32T12:00:00Z", "input is out of range"},
      {"2024-05-01T12:60:00Z", "input is out of range"},
      {"2024-05-01T12:00:61Z", "input is out of range"},
      {"2024-05-01T12:00:00.12a4Z", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339_lenient(c.text);
    // The message dereferences the result only when the assertion fails, which is when a value
    // exists.
    ASSERT_FALSE(t.has_value()) << c.text << " read as " << to_rfc3339(*t);
    EXPECT_EQ(t.error(), c.reason) << c.text;
  }
}

}  // namespace
}  // namespace kavo::util
