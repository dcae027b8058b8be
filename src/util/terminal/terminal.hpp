// The terminal a person answers prompts on: the line reader of standard input,
// the writer of standard output, and the one prompt lock every prompt of the
// process takes (approval or reasoning, of any channel), held from before its
// banner is written until its answer is published. So a line typed for one
// prompt can never answer another one shown at the same time.
#pragma once

#include <memory>
#include <string_view>

#include "util/async/async_mutex.hpp"
#include "util/io/stdout_writer.hpp"
#include "util/terminal/line_reader.hpp"

namespace kavo::util {

class Terminal {
 public:
  // Both must outlive the terminal.
  Terminal(LineReader& input, StdoutWriter& output) : input_(input), output_(output) {}
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  LineReader& input() { return input_; }
  AsyncMutex& prompt_lock() { return prompt_lock_; }

  // Writes a banner after whatever output is still buffered (so it follows the
  // lines printed before it) with control characters escaped; line breaks and
  // tabs stay. Write failures are dropped: the answer is read all the same.
  void write_banner(std::string_view text);

 private:
  LineReader& input_;
  StdoutWriter& output_;
  AsyncMutex prompt_lock_;
};

using TerminalPtr = std::shared_ptr<Terminal>;

// The process's terminal over descriptors 0 and 1, made on first use.
TerminalPtr process_terminal();

}  // namespace kavo::util
