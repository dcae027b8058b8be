/*
 * Checks how policy globs turn into matchers. One test compiles each table row with or without
 * regard to case and compares the verdict on a single text. The other reads back the regular
 * expression made from a glob and checks that lists leave out patterns that fail to compile.
 */
#include "policy/glob.hpp"

#include <gtest/gtest.h>

namespace kavo::policy {
namespace {

TEST(Glob, MatchesWholeTextsWithStarAndQuestionMarkOnly) {
  struct Case {
    const char* glob;
    bool case_insensitive;
    const char* text;
    bool matches;
  };
  // Regex characters stand for themselves, a question mark takes one whole character even if it is
  // two bytes like Ä, and in the case-insensitive rows a star stops at a line feed.
  const Case cases[] = {
      {"rm -rf *", true, "RM -RF /tmp/x", true},
      {"rm -rf *", true, "rm -rf \n/", false},
      {"*.env", false, "config/prod.env", true},
      {"*.env", false, ".env", true},
      {"*.ENV", false, "a.env", false},
      {".env", false, "x.env", false},
      {".env", false, "dir/.env", false},
      {"a.b", false, "axb", false},
      {"a.b", true, "axb", false},
      {"[", false, "[", true},
      {"[", true, "[", true},
      {"*", false, "", true},
      {"*", true, "a\nb", false},
      {"a?c", true, "aÄc", true},
      {"ä*", true, "ÄRGER", true},
      {"(x)|y+{1}^$#&-~\\", false, "(x)|y+{1}^$#&-~\\", true},
      {"(x)|y+{1}^$#&-~\\", true, "(X)|Y+{1}^$#&-~\\", true},
      {"\\*", false, "\\anything", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.glob) + " ~ " + c.text);
    const auto matcher = c.case_insensitive ? compile_glob_ci(c.glob) : compile_glob(c.glob);
    ASSERT_TRUE(matcher);
    EXPECT_EQ(matcher->matches(c.text), c.matches);
  }
}

TEST(Glob, KeepsTheGeneratedSourceAndDropsWhatDoesNotCompile) {
  EXPECT_EQ(compile_glob("*.env")->source(), "^.*\\.env$");
  EXPECT_EQ(compile_glob_ci("ls *")->source(), "(?i)^ls .*$");
  // Far beyond the engine's memory limit.
  const std::string huge(100000, '?');
  EXPECT_FALSE(compile_glob(huge));
  const std::vector<std::string> configured = {"*.bak", huge, "secret/*"};
  const auto list = compile_glob_list(SENSITIVE_FILE_GLOBS, configured);
  ASSERT_EQ(list.size(), 18u);
  EXPECT_EQ(list[0].source(), "^.*\\.env$");
  EXPECT_EQ(list[15].source(), "^.*\\.secret$");
  EXPECT_EQ(list[17].source(), "^secret/.*$");
  EXPECT_EQ(compile_glob_list(SENSITIVE_FILE_GLOBS, {}).size(), 16u);
  EXPECT_EQ(compile_policy_globs(configured).size(), 2u);
}

}  // namespace
}  // namespace kavo::policy
