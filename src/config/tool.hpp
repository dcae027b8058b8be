// One `tools/<name>.yml`: a declarative tool backed by an HTTP request or a
// shell command.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace kavo::config {

// The order is the method's index (0 to 4), which YAML may give instead of the word.
enum class HttpMethod { GET, POST, PUT, PATCH, DELETE };

struct ImplementationConfig {
  // `${args.X}` in url, headers and body_template is filled per call.
  struct Http {
    HttpMethod method = HttpMethod::GET;
    std::string url;
    std::map<std::string, std::string> headers;  // a repeated name keeps its last value
    std::optional<std::string> body_template;
    friend bool operator==(const Http&, const Http&) = default;
  };
  // Runs through the persistent shell session pool, in the project root.
  struct Shell {
    std::string command_template;
    std::optional<std::uint64_t> timeout_secs;  // absent means 30 s when run
    friend bool operator==(const Shell&, const Shell&) = default;
  };

  std::variant<Http, Shell> value;
  friend bool operator==(const ImplementationConfig&, const ImplementationConfig&) = default;
};

struct ToolConfig {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // the JSON Schema of the arguments, as given
  // Both flags keep three states; absent counts as false where they are used.
  std::optional<bool> requires_approval;
  std::optional<bool> no_resume;
  ImplementationConfig implementation;
  friend bool operator==(const ToolConfig&, const ToolConfig&) = default;
};

}  // namespace kavo::config
