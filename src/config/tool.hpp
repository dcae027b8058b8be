// One `tools/<name>.yml`: a declarative tool backed by an HTTP request or a
// shell command.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "config/schema/schema_fwd.hpp"
#include "util/yaml/error.hpp"

namespace kavo::config {

// The order is the method's index (0 to 4), which YAML may give instead of the word.
enum class HttpMethod { GET, POST, PUT, PATCH, DELETE };

// `${args.X}` in url, headers and body_template is filled per call.
struct HttpImplementation {
  HttpMethod method = HttpMethod::GET;
  std::string url;
  std::map<std::string, std::string> headers;  // a repeated name keeps its last value
  std::optional<std::string> body_template;
  friend bool operator==(const HttpImplementation&, const HttpImplementation&) = default;
};

// Runs through the persistent shell session pool, in the project root.
struct ShellImplementation {
  std::string command_template;
  std::optional<std::uint64_t> timeout_secs;  // absent means 30 s when run
  friend bool operator==(const ShellImplementation&, const ShellImplementation&) = default;
};

// The backend of a declarative tool, tagged by `kind: http` or `kind: shell`.
struct ImplementationConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  using Http = HttpImplementation;
  using Shell = ShellImplementation;

  std::variant<Http, Shell> value;
  friend bool operator==(const ImplementationConfig&, const ImplementationConfig&) = default;
};

struct ToolConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::string name;
  std::string description;
  nlohmann::json parameters;  // the JSON Schema of the arguments, as given
  // Both flags keep three states; absent counts as false where they are used.
  std::optional<bool> requires_approval;
  std::optional<bool> no_resume;
  ImplementationConfig implementation;
  friend bool operator==(const ToolConfig&, const ToolConfig&) = default;
};

// Reads one tool file's text (after load-time substitution) as one YAML document.
[[nodiscard]] std::expected<ToolConfig, util::YamlError> read_tool_config(std::string_view text, std::vector<std::string>* unknown_keys = nullptr);

}  // namespace kavo::config
