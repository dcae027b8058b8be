/*
 * Compares unicode_lowercase with expected text in several scripts and around ill-formed bytes.
 */
#include "util/text/lowercase.hpp"

#include <gtest/gtest.h>

namespace kavo::util {
namespace {

TEST(UnicodeLowercase, LowersEveryScriptAndKeepsIllFormedBytes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A capital sigma ending a word gives σ, not ς, so context plays no part. KELVIN SIGN shrinks
  // from three bytes to one.
  const Case cases[] = {
      {"MKFS.EXT4 /DEV/SDA", "mkfs.ext4 /dev/sda"},
      {"ÄRGER ÉTÉ", "ärger été"},
      {"ΣΊΣΥΦΟΣ ДОКЕР", "σίσυφοσ докер"},
      {"\xe2\x84\xaa", "k"},  // KELVIN SIGN lowers to an ASCII letter
      {"A\xff"
       "B\xc0\xaf",
       "a\xff"
       "b\xc0\xaf"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lowercase(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kavo::util
