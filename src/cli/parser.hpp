// The command-line parser: the whole argument vector (program name first) in,
// the `Cli` record or the parser's own outcome out.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "cli/cli.hpp"

namespace kavo::cli {

// What the parser prints instead of yielding a record: help or the version
// (status 0, standard output) or anything else (status 2, standard error; a
// missing command with no arguments at all shows the help there).
struct ParseOutcome {
  int status = 2;
  std::string text;  // complete, ending with a line break

  bool to_stdout() const { return status == 0; }
};

// The file name of argv[0]; "kavo" when the vector is empty.
std::string program_name(std::span<const std::string> argv);

[[nodiscard]] std::expected<Cli, ParseOutcome> parse_command_line(
    std::span<const std::string> argv);

}  // namespace kavo::cli
