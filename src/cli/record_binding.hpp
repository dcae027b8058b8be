// Fills the command records of cli.hpp from the parser's values, field by
// field through each record's `fields` list and the command tree's names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "cli/command_tree.hpp"

namespace kavo::cli {

// One argument's parsed value: absent, a flag, a text (paths included), a
// number, or the values of a list in command-line order.
using Value =
    std::variant<std::monostate, bool, std::string, std::uint64_t, std::vector<std::string>>;

// Parallel to a command's `args`.
using ArgValues = std::vector<Value>;

// `path` holds the chosen command's index among the root's commands, then the
// subcommand's index for `mcp`; `command` is the `CommandSpec` that `path` leads to.
[[nodiscard]] Commands bind_command(std::span<const std::size_t> path, const CommandSpec& command,
                                    const ArgValues& values);

// The field names a command's record lists, in its order (for checking the
// records against the command tree).
std::vector<std::string_view> record_field_names(std::span<const std::size_t> path);

}  // namespace kavo::cli
