/*
 * Words a YAML value for error messages: scalars with their content, sequences and mappings by
 * kind alone. Tags are stripped first, so a tagged 7 reads like a plain one.
 */
#include "util/yaml/value_describe.hpp"

#include "util/text/debug_quote.hpp"
#include "util/yaml/scalar_typing.hpp"

namespace kavo::util {

std::string describe_yaml_value(const YamlValue& value) {
  const YamlValue& v = value.untagged();
  switch (v.kind()) {
    case YamlValue::Kind::Null:
      return "unit value";
    case YamlValue::Kind::Bool:
      return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case YamlValue::Kind::Int:
      return "integer `" + std::to_string(*v.as_int()) + "`";
    case YamlValue::Kind::UInt:
      return "integer `" + std::to_string(*v.as_uint()) + "`";
    case YamlValue::Kind::Float:
      // The formatter keeps a float apart from an integer: 1.0 reads "1.0", not "1".
      return "floating point `" + format_yaml_float(*v.as_float()) + "`";
    case YamlValue::Kind::String:
      return "string " + debug_quoted(*v.as_string());
    case YamlValue::Kind::Sequence:
      return "sequence";
    case YamlValue::Kind::Mapping:
    // Cannot occur after untagged(); listed so that the switch names every kind.
    case YamlValue::Kind::Tagged:
      break;
  }
  return "map";
}

std::string yaml_invalid_type(const YamlValue& value, std::string_view expected) {
  return "invalid type: " + describe_yaml_value(value) + ", expected " + std::string(expected);
}

}  // namespace kavo::util
