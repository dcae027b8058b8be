/*
 * Converts the JSON of server replies into typed records, stopping at the first value of the wrong
 * type. Both readers check the outer type, then look up the fields they know and ignore others. A
 * mismatch goes through one helper that describes the value found and names what was expected.
 */
#include "mcp/records.hpp"

#include "util/json/messages.hpp"

namespace kavo::mcp {
namespace {

namespace msg = util::json_messages;

std::string describe(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  // The JSON library keeps unsigned, signed and floating numbers as separate types, so each is
  // fetched as its own C++ type. Objects fall to the default.
  switch (value.type()) {
    case Type::null:
      return std::string(msg::kDescribeNull);
    case Type::boolean:
      return msg::describe_boolean(value.get<bool>());
    case Type::number_unsigned:
      return msg::describe_integer(value.get<std::uint64_t>());
    case Type::number_integer:
      return msg::describe_integer(value.get<std::int64_t>());
    case Type::number_float:
      return msg::describe_float(value.get<double>());
    case Type::string:
      return msg::describe_string(value.get_ref<const std::string&>());
    case Type::array:
      return std::string(msg::kDescribeSequence);
    default:
      return std::string(msg::kDescribeMap);
  }
}

std::unexpected<std::string> invalid(const nlohmann::json& value, std::string_view expected) {
  return std::unexpected(msg::invalid_type(describe(value), expected));
}

std::expected<McpTool, std::string> read_tool(const nlohmann::json& entry) {
  // Checked before any lookup, so that a non-object entry is reported by its own type and not as a
  // missing name.
  if (!entry.is_object()) return invalid(entry, "struct McpTool");
  McpTool tool;
  const auto name = entry.find("name");
  if (name == entry.end()) return std::unexpected(msg::missing_field("name"));
  if (!name->is_string()) return invalid(*name, msg::kExpectString);
  tool.name = name->get<std::string>();
  if (const auto description = entry.find("description");
      description != entry.end() && !description->is_null()) {
    if (!description->is_string()) return invalid(*description, msg::kExpectString);
    tool.description = description->get<std::string>();
  }
  // Copied without a type check, so the schema may be any JSON value.
  if (const auto schema = entry.find("inputSchema"); schema != entry.end())
    tool.input_schema = *schema;
  return tool;
}

}  // namespace

std::expected<std::vector<McpTool>, std::string> read_mcp_tools(const nlohmann::json& tools) {
  if (!tools.is_array()) return invalid(tools, msg::kExpectSequence);
  std::vector<McpTool> out;
  out.reserve(tools.size());
  for (const auto& entry : tools) {
    auto tool = read_tool(entry);
    // One bad entry discards the tools already read; the caller gets the full list or an error.
    if (!tool) return std::unexpected(std::move(tool.error()));
    out.push_back(std::move(*tool));
  }
  return out;
}

std::expected<McpCallResult, std::string> read_mcp_call_result(const nlohmann::json& result) {
  if (!result.is_object()) return invalid(result, "struct McpCallResult");
  McpCallResult out;
  if (const auto content = result.find("content"); content != result.end()) {
    if (!content->is_array()) return invalid(*content, msg::kExpectSequence);
    // The parts are kept as raw JSON; their shape is first looked at when they are flattened to
    // text.
    out.content.assign(content->begin(), content->end());
  }
  if (const auto is_error = result.find("isError"); is_error != result.end()) {
    if (!is_error->is_boolean()) return invalid(*is_error, msg::kExpectBoolean);
    out.is_error = is_error->get<bool>();
  }
  return out;
}

}  // namespace kavo::mcp
