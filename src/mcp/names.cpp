/*
 * Checks name segments and joins them into catalogue ids. The join itself checks nothing, so
 * segments must be validated beforehand; "fs" and "read" give "mcp__fs__read".
 */
#include "mcp/names.hpp"

namespace kavo::mcp {

std::optional<std::string> mcp_segment_error(std::string_view segment) {
  if (segment.empty()) return std::string("empty segment");
  if (segment.find("__") != std::string_view::npos)
    return "segment '" + std::string(segment) + "' contains '__' (reserved separator)";
  return std::nullopt;
}

std::string mcp_tool_id(std::string_view server, std::string_view tool) {
  std::string id = "mcp__";
  id += server;
  id += "__";
  id += tool;
  return id;
}

}  // namespace kavo::mcp
