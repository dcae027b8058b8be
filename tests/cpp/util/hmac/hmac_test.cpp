/*
 * Compares HMAC-SHA-256 digests with known values in lowercase hex, then checks the hex conversion
 * those comparisons rely on and the equality function.
 */
#include "util/hmac/hmac.hpp"

#include <gtest/gtest.h>

namespace kavo::util {
namespace {

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block), and an empty key.
TEST(Hmac, KnownDigests) {
  struct Case {
    std::string key;
    std::string message;
    const char* hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.message)), c.hex) << c.key;
}

TEST(Hmac, HexBothWays) {
  // The explicit length is needed because the text starts with a zero byte, where a plain C string
  // would end.
  EXPECT_EQ(hex_lower(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hex_decode("00fF10"), std::string("\x00\xff\x10", 3));
  // "0" and "abc" have an odd number of digits, "0g" and "zz" hold characters that are not hex.
  for (const char* bad : {"0", "0g", "zz", "abc"}) EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
  EXPECT_EQ(hex_decode(""), std::string());
}

TEST(Hmac, ConstantTimeEquality) {
  EXPECT_TRUE(equal_constant_time("secret", "secret"));
  EXPECT_TRUE(equal_constant_time("", ""));
  EXPECT_FALSE(equal_constant_time("secret", "secreT"));
  EXPECT_FALSE(equal_constant_time("secret", "secret "));
  EXPECT_FALSE(equal_constant_time("", "x"));
  // The views differ only after a zero byte, so a comparison that stopped there would wrongly find
  // them equal.
  EXPECT_FALSE(equal_constant_time(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace kavo::util
