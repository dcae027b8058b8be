/*
 * Collects output in one buffer under a mutex and sends it to the descriptor through write_all. A
 * failure met by write() or flush() goes to fail_locked, which keeps the first one in failure_;
 * after that write() drops its text and flush() and try_write() return the kept failure until
 * discard() clears it. try_write() returns a fresh failure without keeping it.
 */
#include "util/io/stdout_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/io/process_exit.hpp"

namespace kavo::util {
namespace {

// Past this much buffered output a write goes out at once.
constexpr std::size_t kBufferLimit = 64 * 1024;

}  // namespace

std::error_code write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

StdoutWriter::StdoutWriter(int fd) : fd_(fd) {}

std::error_code StdoutWriter::drain_locked() {
  const std::error_code error = write_all(fd_, buffer_);
  // Cleared on failure too: part of the text may already be out, and a second attempt would repeat
  // it.
  buffer_.clear();
  return error;
}

void StdoutWriter::fail_locked(std::error_code error, std::unique_lock<std::mutex>& lock) {
  if (error == std::errc::broken_pipe && !failure_) {
    failure_ = error;
    auto gone = broken_pipe_;
    // The lock must go first: end_process flushes through try_write, which takes this same mutex,
    // and the callback may use the writer. The handler was copied above because on_broken_pipe can
    // replace it once the lock is free.
    lock.unlock();
    if (!gone) end_process(0);
    gone();
    // flush() reads failure_ after this returns, so the lock is taken again.
    lock.lock();
    return;
  }
  if (!failure_) failure_ = error;
}

void StdoutWriter::write(std::string_view text) {
  std::unique_lock lock(mutex_);
  if (failure_) return;
  buffer_ += text;
  if (buffer_.size() < kBufferLimit) return;
  if (const std::error_code error = drain_locked()) fail_locked(error, lock);
}

std::expected<void, std::error_code> StdoutWriter::flush() {
  std::unique_lock lock(mutex_);
  if (!failure_ && !buffer_.empty()) {
    if (const std::error_code error = drain_locked()) fail_locked(error, lock);
  }
  if (failure_) return std::unexpected(failure_);
  return {};
}

std::expected<void, std::error_code> StdoutWriter::try_write(std::string_view text) {
  std::scoped_lock lock(mutex_);
  if (failure_) return std::unexpected(failure_);
  buffer_ += text;
  if (const std::error_code error = drain_locked()) return std::unexpected(error);
  return {};
}

void StdoutWriter::discard() {
  std::scoped_lock lock(mutex_);
  buffer_.clear();
  failure_.clear();
}

void StdoutWriter::on_broken_pipe(std::function<void()> gone) {
  std::scoped_lock lock(mutex_);
  broken_pipe_ = std::move(gone);
}

StdoutWriter& stdout_writer() {
  static StdoutWriter writer(STDOUT_FILENO);
  return writer;
}

}  // namespace kavo::util
