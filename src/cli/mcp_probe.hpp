// The texts and checks of `kavo mcp probe`.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/records.hpp"

namespace kavo::cli {

// The `--env` entries as the child's environment: each split at its first "=",
// key and value as written (the value may be empty or hold "="); a later key
// replaces an earlier one. The first entry without "=" or with an empty key is
// the error.
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> probe_environment(
    const std::vector<std::string>& entries);

// ["node", "srv.mjs"]: each item debug-quoted.
[[nodiscard]] std::string quoted_command(const std::vector<std::string>& command);

// The advertises line and one line per tool with the first line of its
// description, trimmed. Names and descriptions come from the server: control
// characters in them are shown as U+FFFD.
[[nodiscard]] std::string tool_listing(std::string_view server,
                                       const std::vector<mcp::McpTool>& tools);

}  // namespace kavo::cli
