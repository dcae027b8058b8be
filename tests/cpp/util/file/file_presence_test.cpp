#include "util/file/file_presence.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Whether another process could take a write lock on the file's first byte.
bool another_process_may_lock(const fs::path& file) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    const bool free = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
    ::_exit(free ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process's locks on a file go with the close of any of its descriptors of
// it: the probe must not take one, or a log the process holds open would lose
// SQLite's locks to a look at whether it may be read.
TEST(FilePresence, KeepsTheLocksThisProcessHolds) {
  std::string pattern = (fs::temp_directory_path() / "kavo-presence-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path file = dir / "events.db";
  std::ofstream(file) << "x";
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock{};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  ASSERT_FALSE(another_process_may_lock(file));
  EXPECT_EQ(probe_file_for_reading(file), FilePresence::Present);
  EXPECT_FALSE(another_process_may_lock(file));
  ::close(fd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavo::util
