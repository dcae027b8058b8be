/*
 * Drives fetch_command and find_uv with small shell scripts in place of a real `uv`. The fixture
 * rewrites PATH and sets UV_RECORD, the script that runs inherits both, and it leaves its
 * arguments and working directory in a file that record() reads back. What the command prints goes
 * to a Recorded object instead, so a test can check the child process and the console text
 * separately. These environment changes affect the whole process, so TearDown has to undo PATH
 * before the next test.
 */
#include "cli/fetch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kavo::cli {
namespace {

namespace fs = std::filesystem;

// Folds the three calls into one string so that their order can be compared. The success test
// finds "[flush]" between the syncing line and "Ready.", and error text would show up with its
// "[err]" mark.
class Recorded final : public CommandOutput {
 public:
  void out(std::string_view text) override { out_ += text; }
  void err(std::string_view text) override { out_ += "[err]" + std::string(text); }
  void flush() override { out_ += "[flush]"; }
  std::string out_;
};

// A project folder and two PATH folders: `first` holds a `uv` that is not
// executable, `second` a shell script that records its arguments and working
// directory, then behaves as UV_BEHAVIOUR says.
class FetchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavo-fetch-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so the pattern must be a mutable string.
    base_ = ::mkdtemp(pattern.data());
    fs::create_directories(base_ / "project");
    fs::create_directories(base_ / "first");
    fs::create_directories(base_ / "second");
    write(base_ / "project/pyproject.toml", "[project]\n");
    // If this decoy ever ran, the record would read "wrong uv" and the comparison in the tests
    // would fail.
    write(base_ / "first/uv", "#!/bin/sh\necho wrong uv > \"$UV_RECORD\"\n");
    ::chmod((base_ / "first/uv").c_str(), 0644);
    write(base_ / "second/uv",
          "#!/bin/sh\nprintf '%s|%s\\n' \"$*\" \"$(pwd)\" > \"$UV_RECORD\"\n"
          "case \"$UV_BEHAVIOUR\" in\n"
          "  fail) exit 2 ;;\n"
          "  signal) kill -TERM $$ ;;\n"
          "esac\nexit 0\n");
    ::chmod((base_ / "second/uv").c_str(), 0755);
    // Copied into a string at once, because the setenv below may invalidate the pointer that
    // getenv returned.
    const char* old_path = std::getenv("PATH");
    old_path_ = old_path ? old_path : "";
    const std::string path =
        (base_ / "first").string() + ":" + (base_ / "second").string() + ":/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("UV_RECORD", (base_ / "record").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("UV_BEHAVIOUR");
    // The error_code overload does not throw, so a failed cleanup cannot fail the test.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Gives an empty string when the file does not exist, which is how a test sees that no script
  // ran.
  std::string record() const {
    std::ifstream in(base_ / "record");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path project() const { return base_ / "project"; }

  fs::path base_;
  std::string old_path_;
};

TEST_F(FetchFixture, RunsTheFirstExecutableUvInTheProject) {
  Recorded output;
  auto done = fetch_command(project(), output);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(record(), "sync|" + project().string() + "\n");
  EXPECT_EQ(output.out_, "kavo fetch: syncing project venv via `uv sync` (" + project().string() +
                             ")\n[flush]\nReady. Project .venv is at " +
                             (project() / ".venv").string() +
                             "\nNext:  kavo run <pipeline>   # or `kavo serve <pipeline>`\n");
}

TEST_F(FetchFixture, FailuresOfUv) {
  struct Case {
    const char* behaviour;
    const char* error;
  };
  // The first script exits with 2; the second sends itself SIGTERM, so it ends without an exit
  // status and needs a message of its own.
  const Case cases[] = {
      {"fail", "`uv sync` exited with status 2"},
      {"signal", "`uv sync` was terminated by signal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ::setenv("UV_BEHAVIOUR", c.behaviour, 1);
    Recorded output;
    auto failed = fetch_command(project(), output);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_EQ(output.out_.find("Ready."), std::string::npos);
  }
}

TEST_F(FetchFixture, MissingProjectFileOrUv) {
  Recorded output;
  // base_ has no pyproject.toml although a working `uv` is on PATH, so the error can come only
  // from the project check.
  auto no_project = fetch_command(base_, output);
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error(), "no pyproject.toml in " + base_.string() +
                                    " — run `kavo init` first, or cd into a kavo project");

  ::setenv("PATH", (base_ / "first").c_str(), 1);
  auto no_uv = fetch_command(project(), output);
  ASSERT_FALSE(no_uv);
  // Compares the first line alone; the install hints after it may change freely.
  EXPECT_EQ(no_uv.error().substr(0, no_uv.error().find('\n')),
            "`uv` not found on PATH. kavo fetch wraps `uv sync` — install uv first:");
  EXPECT_EQ(output.out_, "");
  EXPECT_EQ(record(), "");

  EXPECT_FALSE(find_uv(std::nullopt));
  // The double colon makes an empty PATH entry, which must not end the search before the second
  // folder.
  EXPECT_EQ(find_uv((base_ / "first").string() + "::" + (base_ / "second").string()),
            (base_ / "second/uv").string());
}

}  // namespace
}  // namespace kavo::cli
