/*
 * Builds indented JSON text in one recursive walk that appends to a single string.
 * json_value_pretty_text starts append_value at depth 0; append_value lays out objects and arrays
 * itself and passes other values to append_scalar. A value is appended where the text currently
 * ends, because the caller has already written its indent and name.
 */
#include "util/json/pretty_text.hpp"

#include <nlohmann/json.hpp>

#include "util/json/float_text.hpp"
#include "util/json/writer.hpp"

namespace kavo::util {
namespace {

void append_indent(std::string& out, std::size_t depth) {
  out.append(depth * 2, ' ');
}

void append_scalar(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Type::number_float:
      out += double_json_text(value.get<double>());
      return;
    // Null lands here, as does any kind without a case above; objects and arrays are handled
    // before this call.
    default:
      out += "null";
      return;
  }
}

// depth is the level of the line holding the opening bracket: at depth 1, members get four spaces
// and the closing bracket two.
void append_value(std::string& out, const nlohmann::json& value, std::size_t depth) {
  if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
      if (!first) out += ",\n";
      first = false;
      append_indent(out, depth + 1);
      append_json_string(out, key);
      out += ": ";
      append_value(out, member, depth + 1);
    }
    out += '\n';
    append_indent(out, depth);
    out += '}';
    return;
  }
  if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& item : value) {
      // Writing the comma before each item but the first leaves none after the last.
      if (!first) out += ",\n";
      first = false;
      append_indent(out, depth + 1);
      append_value(out, item, depth + 1);
    }
    out += '\n';
    append_indent(out, depth);
    out += ']';
    return;
  }
  append_scalar(out, value);
}

}  // namespace

std::string json_value_pretty_text(const nlohmann::json& value) {
  std::string out;
  append_value(out, value, 0);
  return out;
}

}  // namespace kavo::util
