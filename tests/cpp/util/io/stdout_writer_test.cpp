/*
 * Runs a buffered writer against real descriptors: a pipe the test drains itself, and /dev/full as
 * a device without space. Text stays in the buffer until a flush or the size limit sends it on,
 * and that is where errors surface. On flush a broken pipe ends the process with status 0 unless a
 * callback has taken it over; try_write returns the error instead. SIGPIPE must be ignored, or the
 * signal would kill the process before the write could fail.
 */
#include "util/io/stdout_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace kavo::util {
namespace {

// A pipe whose read end can be drained without blocking.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
    ::fcntl(read_end, F_SETFL, O_NONBLOCK);
    // Room for more than the writer's buffer, so that no write blocks.
    ::fcntl(write_end, F_SETPIPE_SZ, 1 << 20);
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    ::close(write_end);
  }
  std::string drain() const {
    std::string out;
    char buffer[4096];
    // The read end does not block, so an empty pipe makes read() return -1 and ends the loop; this
    // is how a test sees that nothing has been written yet.
    for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }
  void close_reader() {
    ::close(read_end);
    // Marks the end as closed, so that the destructor does not close a descriptor number that may
    // have been reused.
    read_end = -1;
  }
  int read_end;
  int write_end;
};

class StdoutWriterTest : public ::testing::Test {
 protected:
  // The interpreter that hosts the command line ignores SIGPIPE; so do we.
  void SetUp() override { previous_ = std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { std::signal(SIGPIPE, previous_); }

 private:
  void (*previous_)(int) = nullptr;
};

TEST_F(StdoutWriterTest, HoldsOutputUntilFlushedOrFull) {
  // Declared before the writer, so the descriptor is still open when the writer is destroyed.
  Pipe pipe;
  StdoutWriter writer(pipe.write_end);
  writer.write("one ");
  writer.write("two\n");
  EXPECT_EQ(pipe.drain(), "");
  ASSERT_TRUE(writer.flush().has_value());
  EXPECT_EQ(pipe.drain(), "one two\n");

  // One block of 40 KiB still fits the buffer; the second brings the total to 80 KiB and forces
  // the write without a flush.
  const std::string big(40 * 1024, 'x');
  writer.write(big);
  EXPECT_EQ(pipe.drain(), "");
  writer.write(big);  // past the limit: written out at once
  EXPECT_EQ(pipe.drain().size(), 2 * big.size());
}

TEST_F(StdoutWriterTest, TryWriteReportsABrokenPipeAndKeepsRunning) {
  Pipe pipe;
  StdoutWriter writer(pipe.write_end);
  pipe.close_reader();
  auto written = writer.try_write("lost\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::errc::broken_pipe);
}

TEST_F(StdoutWriterTest, BrokenPipeOnFlushEndsTheProcessQuietlyWithZero) {
  // The statement runs in a child process. Reaching abort() would end it by a signal instead of
  // code 0, and the pattern demands an empty stderr.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_IGN);
        Pipe pipe;
        StdoutWriter writer(pipe.write_end);
        pipe.close_reader();
        writer.write("nobody reads this\n");
        (void)writer.flush();
        std::abort();  // not reached
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(StdoutWriterTest, ABrokenPipeTakenOverIsReportedOnceAndTheProcessGoesOn) {
  Pipe pipe;
  StdoutWriter writer(pipe.write_end);
  int calls = 0;
  writer.on_broken_pipe([&calls] { ++calls; });
  pipe.close_reader();
  writer.write("nobody reads this\n");
  auto first = writer.flush();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), std::errc::broken_pipe);
  writer.write("dropped\n");
  // The second flush still fails, but the callback count stays at 1.
  EXPECT_FALSE(writer.flush().has_value());
  EXPECT_EQ(calls, 1);
}

TEST_F(StdoutWriterTest, OtherFailuresAreKeptAndLaterOutputDropped) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  StdoutWriter writer(full);
  writer.write("a");
  auto first = writer.flush();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), std::errc::no_space_on_device);
  writer.write("b");
  auto again = writer.flush();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::errc::no_space_on_device);
  EXPECT_FALSE(writer.try_write("c").has_value());
  ::close(full);
}

}  // namespace
}  // namespace kavo::util
