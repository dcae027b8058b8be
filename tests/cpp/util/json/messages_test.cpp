/*
 * Pins the wording of the pieces that JSON error messages are built from: numbers, described
 * values, lists of alternatives and length complaints. The pieces nest, as when the text for an
 * expected element count is passed on to invalid_length.
 */
#include "util/json/messages.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kavo::util::json_messages {
namespace {

TEST(JsonMessages, FloatsUseTheShortestRoundTripDigitsPositionally) {
  struct Case {
    double value;
    std::string text;
  };
  // Only the digits needed to identify the double are kept, and zeros fill the remaining places.
  // Thus 2 to the power 64, exactly 18446744073709551616, becomes 18446744073709552000.0. No
  // exponent appears, even for 1e300.
  const Case cases[] = {
      {1.0, "1.0"},
      {200.0, "200.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "10000000000000000.0"},
      {1.5e16, "15000000000000000.0"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "0.000001"},
      {1e300, "1" + std::string(300, '0') + ".0"},
      {-0.0, "-0.0"},
      {18446744073709551616.0, "18446744073709552000.0"},
      {-9223372036854775808.0, "-9223372036854776000.0"},
      {1.5e-7, "0.00000015"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.value;
}

TEST(JsonMessages, DescriptionsAndTemplates) {
  EXPECT_EQ(describe_string("a\"b\n\x01"), R"(string "a\"b\n\u{1}")");
  EXPECT_EQ(describe_boolean(true), "boolean `true`");
  EXPECT_EQ(describe_integer(std::int64_t{-5}), "integer `-5`");
  // Two alternatives are joined by "or"; three take the "one of" form with commas.
  EXPECT_EQ(one_of({"Text", "ImageBase64"}), "`Text` or `ImageBase64`");
  EXPECT_EQ(one_of({"a", "b", "c"}), "one of `a`, `b`, `c`");
  EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
  EXPECT_EQ(elements_in_sequence(2), "2 elements in sequence");
  EXPECT_EQ(invalid_length(3, elements_in_sequence(2)),
            "invalid length 3, expected 2 elements in sequence");
}

}  // namespace
}  // namespace kavo::util::json_messages
