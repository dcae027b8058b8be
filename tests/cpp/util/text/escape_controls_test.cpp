/*
 * Checks that control characters and ill-formed bytes become U+FFFD while tabs stay, with one
 * table run through both newline modes. A second test covers the appending form, which writes into
 * a string the caller already holds.
 */
#include "util/text/escape_controls.hpp"

#include <gtest/gtest.h>

namespace kavo::util {
namespace {

const std::string R = "\uFFFD";

TEST(EscapeControls, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string keep;     // Newline::Keep
    std::string replace;  // Newline::Replace
  };
  // Keep leaves CRLF whole but still replaces a lone CR; Replace turns CRLF into two marks, one
  // per character. Only the control itself is replaced, so the rest of an escape sequence stays as
  // plain text: ESC [2J becomes a mark and [2J.
  const Case cases[] = {
      {"plain", "caf\u00E9 \u2713", "caf\u00E9 \u2713", "caf\u00E9 \u2713"},
      {"tab stays", "a\tb", "a\tb", "a\tb"},
      {"line feed", "a\nb", "a\nb", "a" + R + "b"},
      {"crlf", "a\r\nb", "a\r\nb", "a" + R + R + "b"},
      {"lone cr", "a\rb\r", "a" + R + "b" + R, "a" + R + "b" + R},
      {"osc title", "\x1b]0;x\a", R + "]0;x" + R, R + "]0;x" + R},
      {"csi clear", "\x1b[2J", R + "[2J", R + "[2J"},
      {"nul and del", std::string("a\0b\x7f", 4), "a" + R + "b" + R, "a" + R + "b" + R},
      {"c1 csi", "x\u009B2Jy\u0085", "x" + R + "2Jy" + R, "x" + R + "2Jy" + R},
      {"just above c1", "\u00A0", "\u00A0", "\u00A0"},
      {"raw 8-bit csi byte",
       "a\x9b"
       "b",
       "a" + R + "b", "a" + R + "b"},
      {"truncated sequence", "a\xE2\x82", "a" + R, "a" + R},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_controls(c.text, Newline::Keep), c.keep);
    EXPECT_EQ(escape_controls(c.text, Newline::Replace), c.replace);
  }
}

TEST(EscapeControls, AppendsAfterExistingText) {
  std::string out = "\x1b[1m";  // our own sequences before it are untouched
  append_escaped_controls(out, "\x1b", Newline::Keep);
  EXPECT_EQ(out, "\x1b[1m" + R);
}

}  // namespace
}  // namespace kavo::util
