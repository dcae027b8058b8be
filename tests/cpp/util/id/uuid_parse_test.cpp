/*
 * Feeds accepted and refused spellings of a UUID to the parser. An accepted one is printed back
 * with to_string, so a single canonical text proves that the forms gave the same value. A refused
 * one is compared by its whole message, which makes the wording and the positions part of the
 * contract.
 */
#include "util/id/uuid_parse.hpp"

#include <gtest/gtest.h>

namespace kavo::util {
namespace {

TEST(UuidParse, FourFormsOfOneUuidReadAlike) {
  const char* forms[] = {
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0C8",
  };
  for (const char* form : forms) {
    auto id = parse_uuid(form);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(id.has_value()) << form << ": " << id.error();
    EXPECT_EQ(id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8") << form;
  }
}

TEST(UuidParse, RefusalsGiveTheirReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Characters are counted from 1 and groups from 0: the x closing a text of 32 characters is at
  // 32, while the short first group is group 0. Braces do not make the simple form acceptable.
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f", "invalid length: expected length 32 for simple format, found 16"},
      {"67e5504410b1426f9247bb680e5fe0cx", "invalid character: found `x` at 32"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `U` at 1"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a",
       "invalid group length in group 4: expected 12, found 13"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe\xC3\xA9", "invalid character: found `\xC3\xA9` at 34"},
  };
  for (const auto& c : cases) {
    auto id = parse_uuid(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error(), c.reason) << c.text;
  }
}

}  // namespace
}  // namespace kavo::util
