// What an MCP server's tools/list and tools/call replies are read into.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kavo::mcp {

struct McpTool {
  std::string name;
  std::optional<std::string> description;  // missing or null: none
  nlohmann::json input_schema;             // missing: null
};

struct McpCallResult {
  std::vector<nlohmann::json> content;  // missing: empty
  bool is_error = false;                // missing: false
};

// The `tools` value of a tools/list result; the whole list or the reader's
// message for its first fault ("missing field `name`", "invalid type: ...").
[[nodiscard]] std::expected<std::vector<McpTool>, std::string> read_mcp_tools(
    const nlohmann::json& tools);

// A tools/call result, or the reader's message.
[[nodiscard]] std::expected<McpCallResult, std::string> read_mcp_call_result(
    const nlohmann::json& result);

}  // namespace kavo::mcp
