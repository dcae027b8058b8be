/*
 * Checks the reading of .env text and its effect on the process environment. The ParseDotenv tests
 * work on strings alone and compare the pairs and the malformed flag. The LoadEnvFiles tests write
 * real files, call load_env_files and look at the result with getenv. As the working directory and
 * the environment belong to the whole process, their fixture sets up both before each test and
 * cleans up after it.
 */
#include "cli/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace kavo::cli {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseDotenv, Lines) {
  struct Case {
    std::string name;
    std::string text;
    Pairs pairs;
    bool malformed;
  };
  // On a malformed line, pairs holds what came before it and nothing after: in the "not a pair"
  // case A and B are kept and C is never read. An unknown escape such as \x keeps its backslash.
  const Case cases[] = {
      {"bom, blanks and comments",
       "\xEF\xBB\xBF# note\n\n   \nA=1\n  # indented\nB=2",
       {{"A", "1"}, {"B", "2"}},
       false},
      {"bom only at the very start",
       "A=1\n\xEF\xBB\xBF"
       "B=2\n",
       {{"A", "1"}},
       true},
      {"export prefix and blanks around =",
       "export A=1\n  export\tB = two words \n",
       {{"A", "1"}, {"B", "two words"}},
       false},
      {"export alone is a key", "export=x\n", {{"export", "x"}}, false},
      {"unquoted comment needs a blank before #",
       "A=x#y\nB=x #y\nC= #z\nD=#w\n",
       {{"A", "x#y"}, {"B", "x"}, {"C", ""}, {"D", "#w"}},
       false},
      {"single quotes are literal",
       "A='a \\n #b' # c\nB=''\n",
       {{"A", "a \\n #b"}, {"B", ""}},
       false},
      {"double quotes take four escapes",
       R"(A="l1\nl2\t\"q\" \\ \x" # c)",
       {{"A", "l1\nl2\t\"q\" \\ \\x"}},
       false},
      {"crlf line ends", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}, false},
      {"malformed third line ends the file",
       "A=1\nB=2\nnot a pair\nC=3\n",
       {{"A", "1"}, {"B", "2"}},
       true},
      {"unclosed quote", "A=1\nB=\"open\nC=3\n", {{"A", "1"}}, true},
      {"text after a closing quote", "A='x' y\n", {}, true},
      {"bad key", "1A=x\n", {}, true},
      {"missing =", "A\n", {}, true},
      {"empty value", "A=\n", {{"A", ""}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DotenvContent content = parse_dotenv(c.text);
    EXPECT_EQ(content.pairs, c.pairs);
    EXPECT_EQ(content.malformed, c.malformed);
  }
}

// The length 10 is passed explicitly because a string built from the bare literal would end at the
// NUL.
TEST(ParseDotenv, NulByteStaysInTheValue) {
  // The pair is read; only applying it to the environment passes it over.
  const DotenvContent content = parse_dotenv(std::string("A=x\0y\nB=2\n", 10));
  ASSERT_EQ(content.pairs.size(), 2u);
  EXPECT_EQ(content.pairs[0].second, std::string("x\0y", 3));
  EXPECT_FALSE(content.malformed);
}

// Gives each test its own directory, named after the process id and the test, so that test
// processes running side by side do not share files.
class LoadEnvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kavo-dotenv-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "project");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    // A value inherited from the shell would count as a real one and win over the files.
    for (const char* key : kKeys) ::unsetenv(key);
  }
  void TearDown() override {
    // The working directory must leave root_ before the tree is removed; otherwise the process
    // would be left in a directory that no longer exists.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(root_);
    for (const char* key : kKeys) ::unsetenv(key);
  }
  // Binary mode and the view's length keep NUL bytes and line ends as given. The temporary stream
  // closes at the end of the statement, so the file is complete before it is loaded.
  void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // The marker tells a missing variable from an empty one.
  static std::string env(const char* key) {
    const char* value = std::getenv(key);
    return value ? value : "<unset>";
  }

  // A key used by a test must be listed here, or its value leaks into the tests that follow.
  static constexpr const char* kKeys[] = {"KAVO_T_REAL", "KAVO_T_BOTH",  "KAVO_T_CWD",
                                          "KAVO_T_NUL",  "KAVO_T_AFTER", "KAVO_T_BAD"};
  std::filesystem::path root_;
  std::filesystem::path old_cwd_;
};

TEST_F(LoadEnvFiles, RealEnvironmentThenDirFileThenWorkingDirectoryFile) {
  ::setenv("KAVO_T_REAL", "real", 1);
  ::setenv("KAVO_T_BAD", "\xff", 1);  // not UTF-8: counts as unset
  write(root_ / "project" / ".env",
        "KAVO_T_REAL=dir\nKAVO_T_BOTH=dir\nKAVO_T_NUL=a\nKAVO_T_BAD=fixed\n");
  // Each key is set in one place fewer than the one before: REAL in three, BOTH in two, CWD in
  // one. The value that survives therefore shows which source wins.
  write(root_ / ".env", "KAVO_T_REAL=cwd\nKAVO_T_BOTH=cwd\nKAVO_T_CWD=cwd\n");
  load_env_files(root_ / "project");
  EXPECT_EQ(env("KAVO_T_REAL"), "real");
  EXPECT_EQ(env("KAVO_T_BOTH"), "dir");
  EXPECT_EQ(env("KAVO_T_CWD"), "cwd");
  EXPECT_EQ(env("KAVO_T_BAD"), "fixed");
}

TEST_F(LoadEnvFiles, NulPairAndUnreadableFileArePassedOver) {
  // 31 is the full length with the embedded NUL. The pair after it must still be applied, which
  // shows that only the one pair is dropped.
  write(root_ / "project" / ".env", std::string("KAVO_T_NUL=a\0b\nKAVO_T_AFTER=ok\n", 31));
  std::filesystem::create_directory(root_ / ".env");  // exists, cannot be read as a file
  load_env_files(root_ / "project");
  EXPECT_EQ(env("KAVO_T_NUL"), "<unset>");
  EXPECT_EQ(env("KAVO_T_AFTER"), "ok");
}

TEST_F(LoadEnvFiles, WithoutDirOnlyTheWorkingDirectory) {
  // Written although it must not be read: if it were, the value would be "dir".
  write(root_ / "project" / ".env", "KAVO_T_BOTH=dir\n");
  write(root_ / ".env", "KAVO_T_BOTH=cwd\n");
  load_env_files(std::nullopt);
  EXPECT_EQ(env("KAVO_T_BOTH"), "cwd");
}

}  // namespace
}  // namespace kavo::cli
