// How a kept YAML value is named in "invalid type" messages, the same words
// the record reader uses for nodes ("integer `7`", "string \"x\"", "map").
#pragma once

#include <string>

#include "util/yaml/value.hpp"

namespace kavo::util {

[[nodiscard]] std::string describe_yaml_value(const YamlValue& value);

// "invalid type: <described value>, expected <expected>"
[[nodiscard]] std::string yaml_invalid_type(const YamlValue& value, std::string_view expected);

}  // namespace kavo::util
