// One reader of a descriptor (for the process: descriptor 0) shared by
// everyone who wants its lines: terminal prompts and the stdin connector.
//
// A thread of its own reads the descriptor in blocks while somebody waits and
// no whole line is kept, cuts the bytes into lines and keeps them in order, so
// lines piped in at once are never lost between readers. A waiting prompt is
// served before the line stream. When the thread cannot be started the input
// reads as ended, with a warning on standard error. The thread is detached: a
// process whose standard input stays open still ends while a prompt waits, so
// the reader is never destroyed (the process's one is made once and kept to
// the end).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "util/async/wait_list.hpp"

namespace kavo::util {

class LineReader {
 public:
  // Reads `fd`, which the reader never closes; nothing is read before the
  // first request for a line.
  explicit LineReader(int fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // Waits for the reading thread, which leaves at once unless it is inside a
  // read: the descriptor's input must end first (tests close their pipe).
  ~LineReader();

  // A prompt's line: the next line with its "\n" (a last line without one as
  // it is); nothing at end of input without a byte or after a read error.
  // Prompts are served before the line stream.
  asio::awaitable<std::optional<std::string>> read_prompt_line();
  // The same for a plain thread (never a runtime worker).
  std::optional<std::string> read_prompt_line_blocking();

  // The line stream: as read_prompt_line, but a line goes here only while no
  // prompt waits. Cancelling the wait takes nothing.
  asio::awaitable<std::optional<std::string>> read_stream_line();

  // True once end of input or a read error was seen (lines may still be kept).
  bool ended() const;

 private:
  struct Waiting;
  std::optional<std::string> take_locked();
  void start_thread_locked();
  void run();

  int fd_;
  detail::WaitList state_;
  std::deque<std::string> lines_;
  std::string partial_;
  bool ended_ = false;
  bool thread_started_ = false;
  bool thread_done_ = false;
  bool stopping_ = false;
  std::size_t prompts_waiting_ = 0;
  std::size_t readers_waiting_ = 0;
};

// The reader of descriptor 0, made on first use and never destroyed.
LineReader& stdin_lines();

}  // namespace kavo::util
