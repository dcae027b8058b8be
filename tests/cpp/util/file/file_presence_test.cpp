#include "util/file/file_presence.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kavo::util {
namespace {

namespace fs = std::filesystem;

// Permission refusals need a user other than root (the Python tests run kavo
// as nobody); here, what counts as missing and what is left to the opener.
TEST(FilePresence, MissingOnlyWhereThePathLeadsNowhere) {
  std::string pattern = (fs::temp_directory_path() / "kavo-presence-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "gone", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "loop", dir / "loop");
  struct Case {
    const char* name;
    fs::path path;
    std::expected<FilePresence, std::string> expected;
  };
  const Case cases[] = {
      {"no such name", dir / "none", FilePresence::Missing},
      {"no such folder", dir / "none" / "events.db", FilePresence::Missing},
      {"a file on the way", dir / "file" / "events.db", FilePresence::Missing},
      {"a file", dir / "file", FilePresence::Present},
      {"a folder", dir, FilePresence::Present},
      // Neither is opened here: a fifo's open would wait for a writer.
      {"a link to nothing", dir / "dangling", FilePresence::Present},
      {"a fifo", dir / "fifo", FilePresence::Present},
      {"a link to itself", dir / "loop",
       std::unexpected((dir / "loop").string() + ": Too many levels of symbolic links")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe_file_for_reading(c.path), c.expected);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavo::util
