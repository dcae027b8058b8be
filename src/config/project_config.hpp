// The typed form of `project.yml`. Records only carry values; their users give
// them meaning. Several fields hold secrets (`LlmConfig::api_key`,
// `LangfuseConfig::secret_key`, `store`, `McpServerConfig::env`): these records
// deliberately have no printing or debug form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/schema/schema_fwd.hpp"
#include "config/contracts_config.hpp"
#include "config/policy_config.hpp"
#include "config/runtime_config.hpp"
#include "util/yaml/value.hpp"

namespace kavo::config {

// The hosted API base of the tracing service, used when `base_url` is not given.
inline constexpr const char* kDefaultLangfuseBaseUrl = "https://cloud.langfuse.com";

// `provider` and `model` have to be given; the two optionals stay empty when omitted, so users of
// the record can tell "not set" from an empty string.
struct LlmConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::string provider;
  std::optional<std::string> base_url;
  std::string model;
  std::optional<std::string> api_key;
  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};

// Values agents inherit unless they set their own.
struct DefaultsConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  // An omitted key keeps this initializer, because the reader resets the record and then writes
  // the fields it is handed: `max_iterations: 5` alone gives 30 and 5.
  std::uint64_t timeout_secs = 30;
  std::size_t max_iterations = 10;
  friend bool operator==(const DefaultsConfig&, const DefaultsConfig&) = default;
};

// Equality covers the keys as well, so two records that differ in `secret_key` alone are unequal.
struct LangfuseConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::string base_url = kDefaultLangfuseBaseUrl;
  std::string public_key;
  std::string secret_key;
  std::size_t batch_size = 10;
  std::uint64_t flush_interval_secs = 5;
  friend bool operator==(const LangfuseConfig&, const LangfuseConfig&) = default;
};

struct ServicesConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  // Empty means no tracing block was given, which differs from a block that relies on defaults:
  // that one still has to supply both keys.
  std::optional<LangfuseConfig> langfuse;
  friend bool operator==(const ServicesConfig&, const ServicesConfig&) = default;
};

struct McpRestartConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  // 32 bits wide, unlike the 64-bit second counts, and read with the matching 32-bit reader;
  // changing the type means changing that call too.
  std::optional<std::uint32_t> max_restarts;
  std::optional<std::vector<std::uint64_t>> backoff_secs;
  friend bool operator==(const McpRestartConfig&, const McpRestartConfig&) = default;
};

// One entry of `mcp_servers`. Only `name` and `command` are flagged in the reader's key table; the
// optional members carry no default here, so whoever uses the record must decide what an unset one
// means.
struct McpServerConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::string name;
  std::vector<std::string> command;
  std::map<std::string, std::string> env;
  // An unset list and an empty list are different values, also to operator==, so code must test
  // the optional before looking at the elements.
  std::optional<std::vector<std::string>> allow;
  std::optional<std::vector<std::string>> deny;
  std::optional<bool> requires_approval;
  std::optional<std::vector<std::string>> no_resume;
  // Unset is distinct from 0, so do not collapse the two with a plain `value_or(0)`.
  std::optional<std::uint64_t> init_timeout_secs;
  std::optional<std::uint64_t> call_timeout_secs;
  std::optional<McpRestartConfig> restart;
  std::optional<std::string> cwd;
  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

struct ProjectConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::string name;
  std::optional<std::string> schema_version;
  std::optional<std::string> version;
  std::map<std::string, std::string> variables;
  std::optional<LlmConfig> llm;
  // Held by value, so the defaults, policy and contracts exist even when the file omits them;
  // `runtime`, `llm` and `services` are optional and must be tested before use.
  DefaultsConfig defaults;
  PolicyConfig policy;
  ContractsConfig contracts;
  std::optional<RuntimeConfig> runtime;
  std::optional<ServicesConfig> services;
  std::vector<McpServerConfig> mcp_servers;
  // This list and the next two keep raw YAML values, so the shape of their entries is not checked
  // against a typed record here.
  std::vector<util::YamlValue> connectors;
  std::vector<util::YamlValue> outputs;
  std::vector<util::YamlValue> approvals;
  std::optional<std::string> default_approval_channel;
  // Absent or "sqlite" means `<root>/.kavo/events.db`; may hold credentials.
  std::optional<std::string> store;
  friend bool operator==(const ProjectConfig&, const ProjectConfig&) = default;
};

}  // namespace kavo::config
