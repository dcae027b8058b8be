/*
 * Checks the text form of a UUID against fixed bytes, then draws 1000 random ones and inspects
 * their text and their behaviour as keys of an ordered and a hashed set.
 */
#include "util/id/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace kavo::util {
namespace {

TEST(Uuid, TextIsHyphenatedLowerCase) {
  Uuid id;
  id.bytes = {0x0b, 0x5c, 0x8f, 0x1e, 0x4a, 0x1d, 0x4c, 0x2b,
              0x9a, 0x7e, 0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0xAA};
  EXPECT_EQ(id.to_string(), "0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5baa");
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid{}.is_nil());
  EXPECT_FALSE(id.is_nil());
}

TEST(Uuid, NewV4SetsVersionAndVariantAndDiffers) {
  std::set<Uuid> ordered;
  std::unordered_set<Uuid> hashed;
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::new_v4();
    const std::string text = id.to_string();
    ASSERT_EQ(text.size(), 36u);
    // With groups of 8, 4 and 4 digits and their hyphens, index 14 starts the third group and
    // holds the version. Index 19 starts the fourth, where the variant bits 10 leave 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    ordered.insert(id);
    hashed.insert(id);
  }
  EXPECT_EQ(ordered.size(), 1000u);
  EXPECT_EQ(hashed.size(), 1000u);
}

}  // namespace
}  // namespace kavo::util
