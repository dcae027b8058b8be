// Running the built-in tools that work on files and on the run's memory:
// read_file, write_file, read_memory and write_memory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "engine/tools/tool_outcome.hpp"

namespace kavo::engine::tools {

inline constexpr std::size_t kReadFileLimit = 8000;

// Runs the built-in `name` with its JSON arguments; any other name fails with
// "unknown built-in tool: {}". File work runs on the blocking pool.
[[nodiscard]] boost::asio::awaitable<ToolOutcome> execute_builtin_tool(
    std::string name, std::string arguments, const ToolCallContext& context);

// The working directory joined with `path`: an absolute path replaces it, a
// relative one is appended after a slash. Nothing is normalised.
[[nodiscard]] std::string join_tool_path(const std::string& working_dir, const std::string& path);

}  // namespace kavo::engine::tools
