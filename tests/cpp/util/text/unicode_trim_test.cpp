#include "util/text/unicode_trim.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavo::util {
namespace {

TEST(UnicodeTrim, RemovesWhiteSpaceOfEveryEncodedLength) {
  struct Case {
    std::string input;
    std::string trimmed;
  };
  const Case cases[] = {
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"\xC2\x85\xC2\xA0x\xC2\xA0", "x"},              // NEL, no-break space
      {"\xE3\x80\x80x\xE2\x80\xAF\xE2\x80\xA8", "x"},  // ideographic, narrow nbsp, LS
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // zero-width space is not white space
      {"\xC2x\xA0", "\xC2x\xA0"},                      // ill-formed bytes stop the trim
      {"\xE2\x80", "\xE2\x80"},                        // truncated sequence
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode(c.input), c.trimmed) << testing::PrintToString(c.input);
  }
  EXPECT_EQ(trim_unicode_start("  a  "), "a  ");
  EXPECT_EQ(trim_unicode_end("  a  "), "  a");
}

}  // namespace
}  // namespace kavo::util
