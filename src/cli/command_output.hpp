// Where a project command writes: its standard output and standard error, in
// the order written. The command line backs it with the process's streams;
// tests record it.
#pragma once

#include <string_view>

namespace kavo::cli {

class CommandOutput {
 public:
  virtual ~CommandOutput() = default;
  virtual void out(std::string_view text) = 0;
  // Written after everything `out` was given so far.
  virtual void err(std::string_view text) = 0;
  // Pushes what `out` holds to the stream, before a child process writes to it too.
  virtual void flush() = 0;
};

// The process's standard output (through its buffered writer) and standard error.
CommandOutput& process_streams();

}  // namespace kavo::cli
