/*
 * Checks bounded reads by path and by open descriptor, together with the error that reports an
 * exceeded limit. The fixture gives each of its tests a fresh folder, in which the path test
 * builds its inputs before running them through one table. The descriptor test makes its own pipe
 * and opens a device, so the two entry points can be compared on endless input.
 */
#include "util/file/read_bounded.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kavo::util {
namespace {

namespace fs = std::filesystem;

class ReadBoundedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the string must be writable and holds the real folder
    // name afterwards.
    std::string pattern = (fs::temp_directory_path() / "kavo-read-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path file(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(ReadBoundedTest, RegularFilesUpToTheLimitAndNothingElse) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    std::size_t limit;
    std::optional<std::string> text;  // otherwise `error`
    std::error_code error;
  };
  const Case cases[] = {
      {"under the limit", file("a", "abc"), 4, "abc", {}},
      {"exactly the limit", file("b", "abcd"), 4, "abcd", {}},
      {"empty", file("c", ""), 0, "", {}},
      {"over the limit", file("d", "abcde"), 4, std::nullopt, too_large_error(4)},
      // Files of the proc file system report a size of 0 and hold more: the
      // read itself stops past the limit, as for a file that grows while read.
      {"larger than its stated size", "/proc/self/status", 16, std::nullopt, too_large_error(16)},
      // A FIFO would wait for a writer, a device would never end.
      {"a FIFO", dir_ / "fifo", 1024, std::nullopt,
       std::make_error_code(std::errc::invalid_argument)},
      {"an endless device", "/dev/zero", 1024, std::nullopt,
       std::make_error_code(std::errc::invalid_argument)},
      {"a folder", dir_, 1024, std::nullopt, std::make_error_code(std::errc::is_a_directory)},
      {"missing", dir_ / "nope", 1024, std::nullopt,
       std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_regular_file(c.path, c.limit);
    // An engaged optional chooses the success branch, even for the empty file whose expected text
    // is "". Only nullopt leads to the error comparison.
    if (c.text) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, *c.text);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error) << read.error().message();
    }
  }
}

TEST_F(ReadBoundedTest, DescriptorsArePipesOrDevicesReadUpToTheLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Five bytes fit in the pipe's buffer, so the write finishes with no reader yet. Closing the
  // write end afterwards puts an end of file right behind them.
  ASSERT_EQ(::write(fds[1], "hello", 5), 5);
  ::close(fds[1]);
  auto piped = read_descriptor(fds[0], 5);
  ::close(fds[0]);
  ASSERT_TRUE(piped.has_value());
  EXPECT_EQ(*piped, "hello");

  const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  // Refused by path as an invalid argument, the same device is read here until the limit of
  // 1048576 bytes is passed, hence the different error.
  auto endless = read_descriptor(zero, 1 << 20);
  ::close(zero);
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error(), too_large_error(1 << 20));
}

TEST(TooLargeError, SaysTheLimitInItsLargestWholeUnit) {
  // 16u << 20 is 16 * 1024 * 1024, a whole number of MiB; 1000 is no multiple of 1024 and stays in
  // bytes.
  EXPECT_EQ(too_large_error(16u << 20).message(), "larger than 16 MiB");
  EXPECT_EQ(too_large_error(1024).message(), "larger than 1 KiB");
  EXPECT_EQ(too_large_error(1000).message(), "larger than 1000 bytes");
  EXPECT_EQ(too_large_error(0).message(), "larger than 0 bytes");
  EXPECT_TRUE(too_large_error(0));  // an error even for a limit of nothing
}

}  // namespace
}  // namespace kavo::util
