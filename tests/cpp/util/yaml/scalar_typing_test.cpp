/*
 * Checks how a plain, unquoted scalar gets its type from its spelling, and how floats are printed.
 * type_plain_scalar returns a kind together with one member per value type, so the table test
 * first checks the kind and then reads the member that belongs to it. NaN is tested apart from the
 * table because it does not compare equal to itself.
 */
#include "util/yaml/scalar_typing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavo::util {
namespace {

using Kind = YamlScalarType::Kind;

TEST(YamlScalarTyping, CoreSchemaTable) {
  struct Case {
    const char* text;
    Kind kind;
    double number = 0;  // the value of Bool (0/1), Int, UInt or Float cases
  };
  // Prefixes must be lowercase and unsigned, so 0X1F and -0x1 stay strings, while hex digits may
  // have either case. Integers that overflow move on by range: 2^63 - 1 is Int, 2^64 - 1 is UInt
  // and 2^64 becomes Float. 1e400 is too large for a double and gives infinity.
  const Case cases[] = {
      {"", Kind::Null},
      {"~", Kind::Null},
      {"null", Kind::Null},
      {"Null", Kind::Null},
      {"NULL", Kind::Null},
      {"nULL", Kind::String},
      {"true", Kind::Bool, 1},
      {"True", Kind::Bool, 1},
      {"TRUE", Kind::Bool, 1},
      {"false", Kind::Bool, 0},
      {"False", Kind::Bool, 0},
      {"FALSE", Kind::Bool, 0},
      {"yes", Kind::String},
      {"no", Kind::String},
      {"on", Kind::String},
      {"tRUE", Kind::String},
      {"0", Kind::Int, 0},
      {"010", Kind::Int, 10},
      {"-42", Kind::Int, -42},
      {"+7", Kind::Int, 7},
      {"0o17", Kind::Int, 15},
      {"0x1F", Kind::Int, 31},
      {"0xff", Kind::Int, 255},
      {"0o8", Kind::String},
      {"0xG", Kind::String},
      {"0b101", Kind::String},
      {"1_000", Kind::String},
      {"0X1F", Kind::String},
      {"-0x1", Kind::String},
      {"1.5", Kind::Float, 1.5},
      {"0.10", Kind::Float, 0.1},
      {".5", Kind::Float, 0.5},
      {"1.", Kind::Float, 1},
      {"-2e3", Kind::Float, -2000},
      {"1E-2", Kind::Float, 0.01},
      {"+.5e+1", Kind::Float, 5},
      {"1e", Kind::String},
      {".", Kind::String},
      {"1.2.3", Kind::String},
      {"1:20", Kind::String},
      {"12h", Kind::String},
      {"- 1", Kind::String},
      {"9223372036854775807", Kind::Int, 9223372036854775807.0},
      {"-9223372036854775808", Kind::Int, -9223372036854775808.0},
      {"18446744073709551615", Kind::UInt, 18446744073709551615.0},
      {"18446744073709551616", Kind::Float, 18446744073709551616.0},
      {"1e400", Kind::Float, std::numeric_limits<double>::infinity()},
      {".inf", Kind::Float, std::numeric_limits<double>::infinity()},
      {"-.Inf", Kind::Float, -std::numeric_limits<double>::infinity()},
      {"+.INF", Kind::Float, std::numeric_limits<double>::infinity()},
      {".infinity", Kind::String},
      {"inf", Kind::String},
      {"nan", Kind::String},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    YamlScalarType t = type_plain_scalar(c.text);
    // A wrong kind ends the test here, before the switch could compare a member that does not
    // belong to the expected case.
    ASSERT_EQ(t.kind, c.kind);
    switch (t.kind) {
      case Kind::Bool:
        EXPECT_EQ(t.boolean, c.number != 0);
        break;
      case Kind::Int:
        // Both sides round alike when converted: 9223372036854775807 becomes 2^63 as a double in
        // the table and in the cast.
        EXPECT_EQ(static_cast<double>(t.integer), c.number);
        break;
      case Kind::UInt:
        EXPECT_EQ(static_cast<double>(t.unsigned_), c.number);
        break;
      case Kind::Float:
        EXPECT_EQ(t.floating, c.number);
        break;
      // Null and String cases carry no number to compare.
      default:
        break;
    }
  }
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    YamlScalarType t = type_plain_scalar(nan);
    EXPECT_EQ(t.kind, Kind::Float);
    EXPECT_TRUE(std::isnan(t.floating));
  }
  // Infinity may have a sign, but NaN may not.
  EXPECT_EQ(type_plain_scalar("-.nan").kind, Kind::String);
}

TEST(YamlScalarTyping, FloatDisplay) {
  // The ".0" keeps a whole float distinguishable from an integer.
  EXPECT_EQ(format_yaml_float(1.0), "1.0");
  EXPECT_EQ(format_yaml_float(1.5), "1.5");
  EXPECT_EQ(format_yaml_float(1e300), "1e+300");
  EXPECT_EQ(format_yaml_float(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_yaml_float(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

}  // namespace
}  // namespace kavo::util
