#include "util/terminal/terminal.hpp"

#include "util/text/escape_controls.hpp"

namespace kavo::util {

void Terminal::write_banner(std::string_view text) {
  (void)output_.try_write(escape_controls(text, Newline::Keep));
}

TerminalPtr process_terminal() {
  // Kept to the end of the process: detached prompt tasks may still hold it.
  static auto* terminal = new TerminalPtr(std::make_shared<Terminal>(stdin_lines(), stdout_writer()));
  return *terminal;
}

}  // namespace kavo::util
