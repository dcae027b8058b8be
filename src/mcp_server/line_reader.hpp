// Standard input of the server, read on a thread of its own: it may be a pipe,
// a socket, a terminal or a regular file (which readiness polling refuses), so
// plain blocking reads of 8 KiB serve them all. Whole lines are handed to the
// read loop through a queue.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "util/async/bounded_queue.hpp"

namespace kavo::mcp_server {

// Longest line kept, not counting its line feed.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

struct InputItem {
  enum class Kind {
    Line,     // `text` holds the line without its line feed (valid UTF-8)
    TooLong,  // a line over the limit was read to its line feed and dropped
    End,      // end of input
    Error,    // `text` holds the reader's error; nothing follows
  };
  Kind kind = Kind::End;
  std::string text;
};

using InputQueue = util::BoundedQueue<InputItem>;

// Starts the reading thread on `fd` (not owned; it must stay open until End or
// Error was queued). The queue is unbounded: the server applies no
// backpressure. The thread ends after queueing End or Error. When it cannot be
// started the queue holds only an Error saying so.
[[nodiscard]] std::shared_ptr<InputQueue> start_line_reader(int fd);

// The reading itself, on the calling thread (what the thread runs).
void read_lines(int fd, InputQueue& queue);

}  // namespace kavo::mcp_server
