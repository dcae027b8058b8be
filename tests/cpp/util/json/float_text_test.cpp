/*
 * Checks the JSON text of floats and doubles, which has to be short and still parse back to the
 * same value. Fixed cases pin the layout, and a sweep tests the round trip with strtof.
 */
#include "util/json/float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace kavo::util {
namespace {

// Whole numbers keep a ".0", and the sign of a negative zero survives. Small values stay
// positional at 1.25e-5 but take an exponent at 1e-7.
TEST(FloatJsonText, WritesTheShortestTextThatReadsBackAsTheSameFloat) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.3f, "0.3"},
      {0.7f, "0.7"},
      {1.0f, "1.0"},
      {2.0f, "2.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.5f, "1.5"},
      {-0.25f, "-0.25"},
      {100.0f, "100.0"},
      {1e20f, "1e20"},
      {1e-7f, "1e-7"},
      {0.0001f, "0.0001"},
      {1.25e-5f, "0.0000125"},
      {123456.79f, "123456.79"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},
      {0.1f + 0.2f, "0.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_json_text(c.value), c.text) << c.text;
}

TEST(FloatJsonText, EveryTextReadsBackExactly) {
  // A sweep over awkward values: the text must parse back to the very same float.
  for (float value = 1e-6f; value < 1e9f; value *= 1.37f) {
    // The neighbour one step towards zero differs in the last bit, so a text with too few digits
    // would read back as the wrong one of the two.
    for (float v : {value, std::nextafter(value, 0.0f), -value}) {
      const std::string text = float_json_text(v);
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
    }
  }
}

// JSON has no notation for infinity or NaN.
TEST(FloatJsonText, NonFiniteIsNull) {
  EXPECT_EQ(float_json_text(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(float_json_text(-std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(float_json_text(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST(DoubleJsonText, KeepsDoublePrecision) {
  EXPECT_EQ(double_json_text(0.1), "0.1");
  // This is 0.3f widened to double: as a float it is written "0.3", but the double needs all these
  // digits to read back unchanged.
  EXPECT_EQ(double_json_text(0.30000001192092896), "0.30000001192092896");
  EXPECT_EQ(double_json_text(1e300), "1e300");
  EXPECT_EQ(double_json_text(42.0), "42.0");
}

}  // namespace
}  // namespace kavo::util
