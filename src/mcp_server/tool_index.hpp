// The pipelines `mcp serve` offers, fixed at server start: those with
// `expose.mcp` that pass the filter, in ascending order of their pipeline
// names, each with its tool descriptor. The list depends only on the project
// and the filter, so it is built (and written as JSON) once.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/loader.hpp"
#include "mcp_server/pipeline_filter.hpp"
#include "mcp_server/wire.hpp"

namespace kavo::mcp_server {

struct ExposedPipeline {
  std::string pipeline;   // the name the project holds the pipeline under
  std::string tool_name;  // `expose.mcp.name`, else the pipeline's `name`
};

class ToolIndex {
 public:
  ToolIndex(const config::LoadedProject& project, const PipelineFilter& filter);

  // The descriptors, in listing order.
  const std::vector<nlohmann::json>& descriptors() const { return descriptors_; }
  // {"tools": descriptors}, built once.
  const SharedJson& list_result() const { return list_result_; }

  // The pipeline a call of `tool_name` runs: the first in listing order that
  // carries the name (two pipelines may expose one name).
  [[nodiscard]] std::optional<std::string_view> find(std::string_view tool_name) const;

 private:
  std::vector<ExposedPipeline> exposed_;
  std::vector<nlohmann::json> descriptors_;
  SharedJson list_result_;
};

// The tool descriptor of one exposed pipeline.
[[nodiscard]] nlohmann::json pipeline_tool_descriptor(const config::PipelineConfig& pipeline);

}  // namespace kavo::mcp_server
