// The process's one writer on standard output. Output is buffered and written
// out on flush (and when the buffer fills). A reader that went away (EPIPE; the
// interpreter ignores SIGPIPE, so the write fails instead of killing us) ends
// the process quietly with status 0: nobody is left to read what a command
// prints. A command that does work takes that over (on_broken_pipe) so that it
// can stop its work first. Any other failure is kept, later output is dropped,
// and flush() reports it. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace kavo::util {

class StdoutWriter {
 public:
  // Writes to `fd` (standard output for the process's writer; tests use pipes).
  explicit StdoutWriter(int fd);
  ~StdoutWriter() = default;
  StdoutWriter(const StdoutWriter&) = delete;
  StdoutWriter& operator=(const StdoutWriter&) = delete;

  void write(std::string_view text);

  // Writes out what is buffered; yields the first failure met so far.
  [[nodiscard]] std::expected<void, std::error_code> flush();

  // Writes what is buffered and `text` now and yields any failure, a broken pipe
  // included, instead of acting on it (for output whose failures the caller
  // handles or drops).
  [[nodiscard]] std::expected<void, std::error_code> try_write(std::string_view text);

  // Drops what is buffered and the failure kept, if any.
  void discard();

  // While `gone` is set, a reader that went away calls it (once, from the
  // writing thread, without the writer's lock) instead of ending the process;
  // the failure is kept as any other. An empty function restores the quiet end.
  void on_broken_pipe(std::function<void()> gone);

 private:
  // Writes the buffer out; the caller holds the lock.
  std::error_code drain_locked();
  // Records a failure of write() or flush(); a broken pipe ends the process.
  void fail_locked(std::error_code error, std::unique_lock<std::mutex>& lock);

  int fd_;
  std::mutex mutex_;
  std::string buffer_;
  std::error_code failure_;
  std::function<void()> broken_pipe_;
};

// The writer on descriptor 1, made on first use.
StdoutWriter& stdout_writer();

// Writes all of `text` to `fd`, retrying after interruptions and short writes.
[[nodiscard]] std::error_code write_all(int fd, std::string_view text);

}  // namespace kavo::util
