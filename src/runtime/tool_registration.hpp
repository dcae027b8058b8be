// Putting the started MCP servers' tools into the tool catalogue, under ids of
// their own ("mcp__<server>__<tool>") so that no name stands for two tools.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "engine/tools/catalog.hpp"
#include "mcp/registry.hpp"

namespace kavo::runtime {

// The schema of an MCP tool that gives none.
[[nodiscard]] nlohmann::json default_mcp_parameters();

// Registers every tool of every server; the first fault ends it with its text
// (the build puts "mcp catalog error: " before it): a server or tool name that is
// not a valid segment, or an id already taken by a built-in, declarative or MCP
// entry.
[[nodiscard]] std::expected<void, std::string> register_mcp_tools(
    engine::tools::ToolCatalog& catalog,
    const std::map<std::string, mcp::McpServerTools>& server_tools);

}  // namespace kavo::runtime
