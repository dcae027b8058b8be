// The records of a pipeline file: inputs, steps (a dependency graph of agent,
// tool and ask steps), the output choice and the MCP exposure.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/schema/schema_fwd.hpp"
#include "util/yaml/error.hpp"
#include "util/yaml/value.hpp"

namespace kavo::config {

// JSON Schema primitive types without `null`, so that a pipeline's inputs form a
// valid MCP tool input schema.
enum class PipelineInputType { String, Integer, Number, Boolean, Object, Array };
// The words of each enumeration as YAML and JSON write them, in declaration order.
inline constexpr std::string_view kInputTypeWords[] = {"string",  "integer", "number",
                                                       "boolean", "object",  "array"};
inline constexpr std::string_view pipeline_input_type_word(PipelineInputType type) {
  return kInputTypeWords[static_cast<std::size_t>(type)];
}

struct PipelineInput {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::string name;
  PipelineInputType type = PipelineInputType::String;
  bool required = false;
  std::optional<std::string> description;
  friend bool operator==(const PipelineInput&, const PipelineInput&) = default;
};

enum class StepContextMode {
  // The agent's context is the step's whole event sub-stream.
  Inherit,
  // Only events at or after the step's start count: each run is a fresh task.
  Fresh,
};

inline constexpr std::string_view kContextModeWords[] = {"inherit", "fresh"};
inline constexpr std::string_view step_context_mode_word(StepContextMode mode) {
  return kContextModeWords[static_cast<std::size_t>(mode)];
}

struct StepContextConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  StepContextMode mode = StepContextMode::Inherit;
  friend bool operator==(const StepContextConfig&, const StepContextConfig&) = default;
};

// One entry of `steps:` as written. Every discriminating key is optional so
// that ambiguous and empty steps get the shape messages of `from_raw`.
struct PipelineStepRaw {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::string id;
  std::optional<std::string> agent;
  std::optional<std::string> task;
  std::optional<std::string> tool;
  std::optional<util::YamlValue> args;
  std::optional<std::string> ask;
  std::optional<std::string> channel;
  std::vector<std::string> depends_on;
  std::optional<std::string> when;
  std::optional<StepContextConfig> context;
};

struct AgentStep {
  std::string agent;
  std::string task;
  friend bool operator==(const AgentStep&, const AgentStep&) = default;
};

struct ToolStep {
  std::string tool;
  util::YamlValue args;  // YAML null when `args:` was absent or null
  friend bool operator==(const ToolStep&, const ToolStep&) = default;
};

struct AskStep {
  std::string ask;
  std::optional<std::string> channel;
  friend bool operator==(const AskStep&, const AskStep&) = default;
};

using StepKind = std::variant<AgentStep, ToolStep, AskStep>;

// A step after the shape rules: exactly one kind.
struct PipelineStep {
  std::string id;
  std::vector<std::string> depends_on;
  std::optional<std::string> when;
  std::optional<StepContextConfig> context;
  StepKind kind;

  // Applies the shape rules; the error is the message the reader reports at the step.
  [[nodiscard]] static std::expected<PipelineStep, std::string> from_raw(PipelineStepRaw raw);

  friend bool operator==(const PipelineStep&, const PipelineStep&) = default;
};

// The single terminal step; the run fails if it was skipped.
struct StepOutput {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::string step;
  friend bool operator==(const StepOutput&, const StepOutput&) = default;
};

// Ordered candidates; the first one not skipped supplies the output.
struct AnyOfOutput {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::vector<std::string> any_of;
  friend bool operator==(const AnyOfOutput&, const AnyOfOutput&) = default;
};

using PipelineOutput = std::variant<StepOutput, AnyOfOutput>;

// Only a hint to clients: whether a call runs as an MCP task is their choice.
enum class McpExposeMode { Sync, Async };
inline constexpr std::string_view kExposeModeWords[] = {"sync", "async"};
inline constexpr std::string_view mcp_expose_mode_word(McpExposeMode mode) {
  return kExposeModeWords[static_cast<std::size_t>(mode)];
}

struct McpExpose {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::optional<std::string> name;         // absent: the pipeline's name
  std::optional<std::string> description;  // absent: the pipeline's description
  McpExposeMode mode = McpExposeMode::Sync;
  friend bool operator==(const McpExpose&, const McpExpose&) = default;
};

struct PipelineExpose {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::optional<McpExpose> mcp;
  friend bool operator==(const PipelineExpose&, const PipelineExpose&) = default;
};

struct PipelineConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::string name;
  std::optional<std::string> description;
  std::vector<PipelineInput> inputs;
  std::vector<PipelineStep> steps;
  std::optional<PipelineOutput> output;
  std::optional<std::string> approval_channel;
  std::optional<PipelineExpose> expose;
  friend bool operator==(const PipelineConfig&, const PipelineConfig&) = default;
};

// Reads one pipeline file's text (after load-time substitution) as one YAML
// document; each step goes through `PipelineStep::from_raw` as it is read.
[[nodiscard]] std::expected<PipelineConfig, util::YamlError> read_pipeline_config(
    std::string_view text, std::vector<std::string>* unknown_keys = nullptr);

}  // namespace kavo::config
