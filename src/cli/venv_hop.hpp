// The venv hop: `run`, `serve` and `resume` re-execute through the project's
// own .venv/bin/kavo, so that the project's Python tools import against the
// project's own packages.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "cli/cli.hpp"

namespace kavo::cli {

// The program to re-execute into, or none: not a pipeline-run command,
// `--no-venv`, KAVO_VENV_REEXEC present (any value), no regular file at
// .venv/bin/kavo under the project directory, or that file is the running
// program itself.
std::optional<std::filesystem::path> venv_hop_target(const Cli& cli);

// Replaces the process with `program`, argument 0 being `program` as given and
// the rest `args`, with KAVO_VENV_REEXEC set to `program` so that it does not
// hop again. Returns never: on failure it reports and ends the process with 1.
[[noreturn]] void reexec_into_venv(const std::filesystem::path& program,
                                   std::span<const std::string> args);

}  // namespace kavo::cli
