// Styles dropped from text bound for a pipe: ours go, everything else stays.
#include <gtest/gtest.h>

#include "cli/terminal_style.hpp"

namespace kavo::cli {
namespace {

TEST(WithoutStyles, DropsStyleSequencesOnly) {
  const struct {
    const char* text;
    const char* plain;
  } cases[] = {
      {"\x1b[1mRuns\x1b[0m: 2 total", "Runs: 2 total"},
      {"\x1b[38;5;2m\xe2\x9c\x93 ok\x1b[0m", "\xe2\x9c\x93 ok"},
      {"no style at all", "no style at all"},
      // Not a style: a cursor move, a lone escape, one cut short at the end.
      {"a\x1b[2Jb", "a\x1b[2Jb"},
      {"a\x1b", "a\x1b"},
      {"a\x1b[1", "a\x1b[1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_styles(c.text), c.plain) << c.text;
}

}  // namespace
}  // namespace kavo::cli
