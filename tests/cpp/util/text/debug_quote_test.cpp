/*
 * Runs raw texts through debug_quoted and compares each result with its escaped form, enclosing
 * quotes included.
 */
#include "util/text/debug_quote.hpp"

#include <gtest/gtest.h>

namespace kavo::util {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The text holding a NUL passes its length, 3, since a bare literal would end at that byte.
  const Case cases[] = {
      {"", R"("")"},
      {"plain /path é", "\"plain /path é\""},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(debug_quoted(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace kavo::util
