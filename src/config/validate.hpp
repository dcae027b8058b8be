// Cross-checks of a loaded project: tool names against what the project offers,
// and each pipeline against its agents, tools and itself.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent.hpp"
#include "config/config_error.hpp"
#include "config/pipeline.hpp"
#include "util/yaml/value.hpp"

namespace kavo::config {

inline constexpr std::array<std::string_view, 5> kBuiltinToolNames = {
    "execute_shell_command", "write_file", "read_file", "write_memory", "spawn_sub_agent"};

// Tool names a reference may use besides the built-in ones.
struct KnownTools {
  std::vector<std::string> declared_tools;
  std::vector<std::string> python_tools;
  std::vector<std::string> mcp_servers;  // a tool `mcp__<server>__<tool>` needs its server here
};

using AgentMap = std::map<std::string, AgentConfig, std::less<>>;

bool is_known_tool(const KnownTools& known, std::string_view name);

// Built-in names, then declared, Python and MCP server names: the "known tools" hint.
std::vector<std::string> known_tool_names(const KnownTools& known);

// Step ids referred to as "${steps.<id>.output}", each once, in order of first appearance.
std::vector<std::string> collect_step_refs(std::string_view text);
// The same over a YAML tree: strings, sequence elements, mapping keys then values.
std::vector<std::string> collect_step_refs(const util::YamlValue& value);

// The first fault of the pipeline as a Validation error naming "pipelines/<name>.yml".
[[nodiscard]] std::expected<void, ConfigError> validate_pipeline(const PipelineConfig& pipeline,
                                                                 const AgentMap& agents,
                                                                 const KnownTools& known);

}  // namespace kavo::config
