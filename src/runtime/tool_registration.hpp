// Putting the project's own tools into the catalogue after the built-ins:
// declarative tools (tools/*.yml), the started MCP servers' tools and Python
// tools (tools/*.py), in that order. A name stands for one tool only; the first
// collision ends the build.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "config/loader.hpp"
#include "engine/tools/catalog.hpp"
#include "mcp/registry.hpp"

namespace kavo::runtime {

// "declarative tool '{}' collides with built-in tool of the same name"
[[nodiscard]] std::expected<void, std::string> register_declarative_tools(
    engine::tools::ToolCatalog& catalog, const config::ToolMap& tools);

// The schema of an MCP tool that gives none.
[[nodiscard]] nlohmann::json default_mcp_parameters();

// Every tool of every started server, under the id "mcp__<server>__<tool>". The
// first fault ends it: a server or tool name that is not a valid segment ("mcp
// server name: {}", "mcp tool '{}': {}"), or an id already taken by a built-in,
// declarative or MCP entry ("mcp tool id '{}' collides with existing entry").
[[nodiscard]] std::expected<void, std::string> register_mcp_tools(
    engine::tools::ToolCatalog& catalog,
    const std::map<std::string, mcp::McpServerTools>& server_tools);

// Discovery's per-file problems are dropped (such a file brings no tool);
// "python tool '{}' (from {}) collides with an existing tool".
[[nodiscard]] std::expected<void, std::string> register_python_tools(
    engine::tools::ToolCatalog& catalog, const std::filesystem::path& root,
    config::PythonToolDiscovery& discovery);

}  // namespace kavo::runtime
