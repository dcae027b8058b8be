/*
 * Cuts the bytes of a file descriptor into lines and queues them in the order read. read_lines
 * passes each block to a LineSplitter, which carries an unfinished line over to the next block,
 * and start_line_reader runs this on a detached thread that shares ownership of the queue. An End
 * or Error item is the last one queued.
 */
#include "mcp_server/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "util/text/utf8.hpp"
#include "util/thread/thread_start.hpp"

namespace kavo::mcp_server {
namespace {

constexpr std::size_t kBlockBytes = 8192;

class LineSplitter {
 public:
  explicit LineSplitter(InputQueue& queue) : queue_(queue) {}

  // False once an item ended the input (invalid UTF-8).
  bool feed(std::string_view bytes) {
    // One block may hold several lines or only part of one: "ab\ncd" followed by "e\n" yields "ab"
    // and then "cde".
    while (!bytes.empty()) {
      const auto* newline = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
      const std::size_t take =
          newline ? static_cast<std::size_t>(newline - bytes.data()) : bytes.size();
      append(bytes.substr(0, take));
      if (!newline) return true;
      bytes.remove_prefix(take + 1);
      if (!finish_line()) return false;
    }
    return true;
  }

  // The last line, which had no line feed.
  bool finish() { return (line_.empty() && !dropping_) || finish_line(); }

 private:
  void append(std::string_view part) {
    if (dropping_) return;
    // Checked before appending, so `line_` never grows past the limit: a line of exactly 16777216
    // bytes is kept, one byte more drops it.
    if (line_.size() + part.size() > kMaxLineBytes) {
      dropping_ = true;
      line_.clear();
      // clear() alone may keep the capacity, which can be close to 16 MiB by now.
      line_.shrink_to_fit();
      return;
    }
    line_.append(part);
  }

  bool finish_line() {
    // An overlong line costs only itself: the flag is reset and reading goes on with the next
    // line.
    if (dropping_) {
      dropping_ = false;
      put({InputItem::Kind::TooLong, {}});
      return true;
    }
    // Checked on the whole line because a block boundary can split a multi-byte character.
    if (!util::is_valid_utf8(line_)) {
      put({InputItem::Kind::Error, "stream did not contain valid UTF-8"});
      return false;
    }
    put({InputItem::Kind::Line, std::move(line_)});
    // A moved-from string has an unspecified value, so it is emptied explicitly before the next
    // line.
    line_.clear();
    return true;
  }

  void put(InputItem item) { (void)queue_.try_put(std::move(item)); }

  InputQueue& queue_;
  std::string line_;
  bool dropping_ = false;
};

}  // namespace

void read_lines(int fd, InputQueue& queue) {
  LineSplitter lines(queue);
  char block[kBlockBytes];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, since the calls that build the message may change errno.
      const int error = errno;
      (void)queue.try_put(
          {InputItem::Kind::Error,
           std::system_category().message(error) + " (os error " + std::to_string(error) + ")"});
      return;
    }
    if (n == 0) break;
    if (!lines.feed(std::string_view(block, static_cast<std::size_t>(n)))) return;
  }
  // A last line without a line feed is still queued ahead of End; if it is invalid UTF-8, its
  // Error takes the place of End.
  if (!lines.finish()) return;
  (void)queue.try_put({InputItem::Kind::End, {}});
}

std::shared_ptr<InputQueue> start_line_reader(int fd) {
  auto queue = std::make_shared<InputQueue>(std::numeric_limits<std::size_t>::max());
  // Never joined: the thread ends by itself at the end of input, and a server
  // torn down before that must not wait for a client that is still silent.
  auto started = util::start_detached_thread([fd, queue] { read_lines(fd, *queue); });
  if (!started) {
    (void)queue->try_put(
        {InputItem::Kind::Error, util::thread_start_failure("reading input", started.error())});
  }
  return queue;
}

}  // namespace kavo::mcp_server
