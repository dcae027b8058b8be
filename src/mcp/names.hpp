// MCP tools are catalogued as "mcp__<server>__<tool>"; both segments must be
// non-empty and free of "__" so that the id splits one way only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavo::mcp {

// "empty segment", "segment '{}' contains '__' (reserved separator)", or nothing
// for a valid segment. A single underscore is fine anywhere.
[[nodiscard]] std::optional<std::string> mcp_segment_error(std::string_view segment);

[[nodiscard]] std::string mcp_tool_id(std::string_view server, std::string_view tool);

}  // namespace kavo::mcp
