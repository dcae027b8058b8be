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

namespace kavo::runtime {

// "declarative tool '{}' collides with built-in tool of the same name"
[[nodiscard]] std::expected<void, std::string> register_declarative_tools(
    engine::tools::ToolCatalog& catalog, const config::ToolMap& tools);

// Discovery's per-file problems are dropped (such a file brings no tool);
// "python tool '{}' (from {}) collides with an existing tool".
[[nodiscard]] std::expected<void, std::string> register_python_tools(
    engine::tools::ToolCatalog& catalog, const std::filesystem::path& root,
    config::PythonToolDiscovery& discovery);

}  // namespace kavo::runtime
