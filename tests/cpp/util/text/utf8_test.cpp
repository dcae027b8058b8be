#include "util/text/utf8.hpp"

#include <gtest/gtest.h>

namespace kavo::util {
namespace {

struct Case {
  std::string input;
  std::string sanitized;
};

const std::string R = "\xEF\xBF\xBD";

TEST(Utf8, SanitizeReplacesEachMaximalIllFormedSubsequence) {
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},                          // overlong lead bytes are never valid
      {"\xE0\x80\xAF", R + R + R},                  // E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},                  // surrogates
      {"\xF4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
      {"\xE2\x82", R},                              // truncated at end: one replacement
      {"\xE2\x82" "x", R + "x"},                    // truncated before ASCII
      {"\xF0\x9F\x98", R},                          // truncated four-byte sequence
      {"\x80\x80", R + R},                          // lone continuations
      {"\xF1\x80\x80\xE1\x80\xC2", R + R + R},      // Unicode's own example
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_utf8(c.input), c.sanitized) << testing::PrintToString(c.input);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.sanitized) << testing::PrintToString(c.input);
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.input)));
  }
}

TEST(Utf8, AppendEncodesScalarsOfEveryLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace kavo::util
