// Help, usage and version texts of the command line. The layout is ours: blocks
// separated by one empty line, entries indented two blanks, texts aligned two
// blanks after the longest entry of their block, nothing wrapped.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/command_tree.hpp"

namespace kavo::cli {

// The commands from the root down to the one meant, root first.
using CommandChain = std::span<const CommandSpec* const>;

// The argument as the usage line shows it: "--limit <LIMIT>", "--raw",
// "<PIPELINE>", "[KIND]", "[PIPELINES]...".
std::string arg_display(const ArgSpec& arg);

// "Usage: kavo run [OPTIONS] <PIPELINE>" (no line break).
std::string usage_line(std::string_view prog, CommandChain chain);

// The whole help page, ending with a line break. `long_form` (--help) shows the
// long about where the command has one; -h always shows the about.
std::string help_text(std::string_view prog, CommandChain chain, bool long_form);

// "kavo 0.9.0" and a line break.
std::string version_text(std::string_view prog);

}  // namespace kavo::cli
