// cli-parse: the command-line parser on a whole argument vector.
#include <iostream>

#include "../cli_json.hpp"
#include "cli/parser.hpp"
#include "probe.hpp"

namespace kavo::probe {
namespace {

int cli_parse(std::span<const std::string> args) {
  // The arguments are passed on whole: the first of them stands for the program name.
  auto parsed = cli::parse_command_line(args);
  if (!parsed) {
    // The error side carries a text, the stream it belongs on and the exit status, all passed
    // through unchanged so a test can check them.
    const cli::ParseOutcome& outcome = parsed.error();
    (outcome.to_stdout() ? std::cout : std::cerr) << outcome.text;
    return outcome.status;
  }
  std::cout << test_support::cli_json(*parsed) << "\n";
  return 0;
}

KAVO_PROBE_COMMAND("cli-parse", "cli-parse ARG... (the whole vector, program name first)",
                   cli_parse);

}  // namespace
}  // namespace kavo::probe
