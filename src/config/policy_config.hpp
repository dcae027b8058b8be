// The shell-command policy, read under the project's `policy:` and under an
// agent file's `policy:`. Patterns are kept as written; the policy code compiles them.
#pragma once

#include <string>

#include "config/schema/schema_fwd.hpp"
#include <vector>

namespace kavo::config {

struct PolicyConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  // The reference to the `PolicyConfig` definition, filed on first use.
  static nlohmann::json subschema(SchemaGenerator& generator);
  bool enabled = false;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> require_approval;
  friend bool operator==(const PolicyConfig&, const PolicyConfig&) = default;
};

}  // namespace kavo::config
