// From a parsed command line to its result: the .env files, then the
// command's body.
#pragma once

#include <span>
#include <string>

#include "cli/cli.hpp"
#include "cli/commands.hpp"

namespace kavo::cli {

// Loads the .env files (of `--dir`, then of the working directory), then runs
// the command's body.
[[nodiscard]] CommandResult dispatch_command(const Cli& cli);

// The whole command line, program name first: parse, venv hop, dispatch.
// Returns only when the command succeeded and its output is written; every
// other end (help, version, parse error, hop, command error) ends the process
// inside the call.
void run_command_line(std::span<const std::string> argv);

}  // namespace kavo::cli
