/*
 * Builds MCP tool descriptors from the project's pipelines and maps tool names back to pipelines.
 * The constructor makes one pass and adds each accepted pipeline to both the lookup list and the
 * descriptors, so the two stay in step. After that the index is only read.
 */
#include "mcp_server/tool_index.hpp"

#include <utility>

namespace kavo::mcp_server {
namespace {

nlohmann::json input_schema(const config::PipelineConfig& pipeline) {
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const auto& input : pipeline.inputs) {
    nlohmann::json property = {{"type", config::pipeline_input_type_word(input.type)}};
    if (input.description) property["description"] = *input.description;
    properties[input.name] = std::move(property);
    if (input.required) required.push_back(input.name);
  }
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

}  // namespace

nlohmann::json pipeline_tool_descriptor(const config::PipelineConfig& pipeline) {
  // Both optionals are dereferenced unchecked, so the caller must know that `expose` and `mcp` are
  // set; the constructor tests them first.
  const auto& mcp = *pipeline.expose->mcp;
  nlohmann::json descriptor = {{"name", mcp.name.value_or(pipeline.name)},
                               {"inputSchema", input_schema(pipeline)}};
  if (mcp.description) {
    descriptor["description"] = *mcp.description;
  } else if (pipeline.description) {
    descriptor["description"] = *pipeline.description;
  }
  return descriptor;
}

ToolIndex::ToolIndex(const config::LoadedProject& project, const PipelineFilter& filter) {
  // The project's map is ordered by the names' bytes: the listing order.
  for (const auto& [name, pipeline] : project.pipelines) {
    if (!filter.matches(name)) continue;
    if (!pipeline.expose || !pipeline.expose->mcp) continue;
    // Same fallback as in the descriptor, so a client can call the tool by the name it was listed
    // under.
    exposed_.push_back({name, pipeline.expose->mcp->name.value_or(pipeline.name)});
    descriptors_.push_back(pipeline_tool_descriptor(pipeline));
  }
  list_result_ = share_json({{"tools", descriptors_}});
}

// The returned view points into this index's strings and must not outlive it.
std::optional<std::string_view> ToolIndex::find(std::string_view tool_name) const {
  for (const auto& entry : exposed_)
    if (entry.tool_name == tool_name) return entry.pipeline;
  return std::nullopt;
}

}  // namespace kavo::mcp_server
