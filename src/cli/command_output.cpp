#include "cli/command_output.hpp"

#include <unistd.h>

#include "util/io/stdout_writer.hpp"

namespace kavo::cli {

namespace {

// A failed write to standard output is kept by the writer and reported when the
// command line flushes it at the end; standard error has nobody to report to.
class ProcessStreams final : public CommandOutput {
 public:
  void out(std::string_view text) override { util::stdout_writer().write(text); }
  void err(std::string_view text) override {
    flush();
    (void)util::write_all(STDERR_FILENO, text);
  }
  void flush() override { (void)util::stdout_writer().flush(); }
};

}  // namespace

CommandOutput& process_streams() {
  static ProcessStreams streams;
  return streams;
}

}  // namespace kavo::cli
