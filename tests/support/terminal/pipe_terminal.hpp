// A terminal over two pipes for tests: what the test writes to `keyboard` is
// standard input, what prompts print is read back from `screen`.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "util/io/stdout_writer.hpp"
#include "util/terminal/line_reader.hpp"
#include "util/terminal/terminal.hpp"

namespace kavo::testing {

struct PipeEnds {
  int read = -1;
  int write = -1;
  PipeEnds() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~PipeEnds() {
    close_write();
    if (read >= 0) ::close(read);
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  PipeEnds(const PipeEnds&) = delete;
  PipeEnds& operator=(const PipeEnds&) = delete;
};

class PipeTerminal {
 public:
  PipeTerminal()
      : reader_(keyboard_.read),
        writer_(screen_.write),
        terminal_(std::make_shared<util::Terminal>(reader_, writer_)) {
    ::fcntl(screen_.read, F_SETFL, O_NONBLOCK);
  }
  // Ends the input first so that the reader's thread is gone before the reader.
  ~PipeTerminal() { keyboard_.close_write(); }

  void type(std::string_view text) { (void)util::write_all(keyboard_.write, text); }
  void close_input() { keyboard_.close_write(); }

  // Everything printed so far and not read yet.
  std::string screen() {
    (void)writer_.flush();
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = ::read(screen_.read, buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

  util::LineReader& reader() { return reader_; }
  util::Terminal& terminal() { return *terminal_; }
  const util::TerminalPtr& shared() { return terminal_; }

 private:
  PipeEnds keyboard_;
  PipeEnds screen_;
  util::LineReader reader_;
  util::StdoutWriter writer_;
  util::TerminalPtr terminal_;
};

}  // namespace kavo::testing
