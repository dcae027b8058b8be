// A tool as offered to a model: what the catalogue holds for every tool and the
// providers copy into their request bodies.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kavo::llm {

struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // the JSON Schema of the arguments, written as a value

  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

}  // namespace kavo::llm
