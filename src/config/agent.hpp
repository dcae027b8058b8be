// One `agents/<name>.yml`: an LLM agent with its prompt, model, tools and limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/schema/schema_fwd.hpp"
#include "config/policy_config.hpp"
#include "util/yaml/error.hpp"

namespace kavo::config {

// Absent limits fall back to the project's `defaults:` when the agent runs; the
// record never fills them in itself.
struct AgentConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::vector<std::string> tools;
  std::optional<std::size_t> max_iterations;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<PolicyConfig> policy;
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// Reads one agent file's text (after load-time substitution) as one YAML document.
[[nodiscard]] std::expected<AgentConfig, util::YamlError> read_agent_config(std::string_view text, std::vector<std::string>* unknown_keys = nullptr);

}  // namespace kavo::config
