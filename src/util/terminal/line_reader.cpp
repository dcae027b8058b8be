#include "util/terminal/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "util/thread/thread_start.hpp"

namespace kavo::util {
namespace {

constexpr std::size_t kBlockSize = 8192;

}  // namespace

// Counts one waiter of a kind for as long as it waits, cancellation included,
// and wakes the others when it leaves: a prompt leaving may let the stream go on.
struct LineReader::Waiting {
  Waiting(LineReader& reader, std::size_t& count) : reader_(reader), count_(count) {
    std::lock_guard lock(reader_.state_.mutex());
    ++count_;
    reader_.start_thread_locked();
    reader_.state_.wake_all_locked();
  }
  ~Waiting() {
    std::lock_guard lock(reader_.state_.mutex());
    --count_;
    reader_.state_.wake_all_locked();
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  LineReader& reader_;
  std::size_t& count_;
};

LineReader::LineReader(int fd) : fd_(fd) {}

LineReader::~LineReader() {
  std::unique_lock lock(state_.mutex());
  stopping_ = true;
  state_.wake_all_locked();
  state_.wait_blocking_until(lock, [this] { return !thread_started_ || thread_done_; },
                             std::chrono::steady_clock::now() + std::chrono::hours(24));
}

bool LineReader::ended() const {
  std::lock_guard lock(state_.mutex());
  return ended_;
}

std::optional<std::string> LineReader::take_locked() {
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void LineReader::start_thread_locked() {
  if (thread_started_) return;
  thread_started_ = true;
  auto started = start_detached_thread([this] { run(); });
  if (started) return;
  // Nobody can read the descriptor: its input counts as ended, as after a
  // read error, so that no prompt or stream waits for good.
  thread_done_ = true;
  ended_ = true;
  const std::string note =
      "warning: " + thread_start_failure("reading input", started.error()) + "; none is read\n";
  std::fputs(note.c_str(), stderr);
}

asio::awaitable<std::optional<std::string>> LineReader::read_prompt_line() {
  Waiting waiting(*this, prompts_waiting_);
  for (;;) {
    co_await state_.wait([this] { return !lines_.empty() || ended_; });
    std::lock_guard lock(state_.mutex());
    if (auto line = take_locked()) co_return line;
    if (ended_) co_return std::nullopt;
  }
}

std::optional<std::string> LineReader::read_prompt_line_blocking() {
  Waiting waiting(*this, prompts_waiting_);
  std::unique_lock lock(state_.mutex());
  for (;;) {
    state_.wait_blocking_until(lock, [this] { return !lines_.empty() || ended_; },
                               std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (auto line = take_locked()) return line;
    if (ended_) return std::nullopt;
  }
}

asio::awaitable<std::optional<std::string>> LineReader::read_stream_line() {
  Waiting waiting(*this, readers_waiting_);
  for (;;) {
    co_await state_.wait(
        [this] { return (!lines_.empty() && prompts_waiting_ == 0) || (ended_ && lines_.empty()); });
    std::lock_guard lock(state_.mutex());
    if (prompts_waiting_ == 0) {
      if (auto line = take_locked()) co_return line;
    }
    if (ended_ && lines_.empty()) co_return std::nullopt;
  }
}

void LineReader::run() {
  std::string block(kBlockSize, '\0');
  std::unique_lock lock(state_.mutex());
  for (;;) {
    // Read only for someone: bytes nobody asked for stay in the descriptor.
    state_.wait_blocking_until(
        lock,
        [this] { return stopping_ || (prompts_waiting_ + readers_waiting_ > 0 && lines_.empty()); },
        std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (stopping_) break;
    if (prompts_waiting_ + readers_waiting_ == 0 || !lines_.empty()) continue;
    lock.unlock();
    const ssize_t got = ::read(fd_, block.data(), block.size());
    const int error = errno;
    lock.lock();
    if (got < 0 && error == EINTR) continue;
    if (got > 0) {
      partial_.append(block.data(), static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos;
           start = end + 1) {
        lines_.push_back(partial_.substr(start, end + 1 - start));
      }
      partial_.erase(0, start);
    } else {
      // End of input keeps a last line without "\n"; after a read error the
      // bytes of an unfinished line are not an answer.
      if (got == 0 && !partial_.empty()) lines_.push_back(std::move(partial_));
      partial_.clear();
      ended_ = true;
    }
    state_.wake_all_locked();
    if (ended_) break;
  }
  thread_done_ = true;
  state_.wake_all_locked();
}

LineReader& stdin_lines() {
  // Never destroyed: its detached thread may be blocked in read() at exit.
  static LineReader* reader = new LineReader(STDIN_FILENO);
  return *reader;
}

}  // namespace kavo::util
