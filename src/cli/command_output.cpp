#include "cli/command_output.hpp"

#include <unistd.h>

#include "cli/terminal_style.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::cli {

namespace {

// A failed write to standard output is kept by the writer and reported when the
// command line flushes it at the end; standard error has nobody to report to.
class ProcessStreams final : public CommandOutput {
 public:
  void out(std::string_view text) override { write_styled(text); }
  void err(std::string_view text) override {
    flush();
    if (wants_styles(STDERR_FILENO)) {
      (void)util::write_all(STDERR_FILENO, text);
    } else {
      (void)util::write_all(STDERR_FILENO, without_styles(text));
    }
  }
  void flush() override { (void)util::stdout_writer().flush(); }
};

}  // namespace

CommandOutput& process_streams() {
  static ProcessStreams streams;
  return streams;
}

}  // namespace kavo::cli
