/*
 * Turns `filter:` mappings and JSONPath texts into compiled form and applies them to JSON
 * documents. Filter data passes through in stages: read_filter_map reads pairs of path text and
 * rule from YAML, compile_filters swaps each text for a compiled path, and filters_accept tests an
 * item against the result. A single value takes a shorter way, from compile_jsonpath to
 * extract_json_value. No state is kept between calls, and failures come back as return values.
 */
#include "connectors/util.hpp"

#include "util/json/value_text.hpp"
#include "util/yaml/value.hpp"

namespace kavo::connectors {

std::expected<CompiledPath, ConnectorError> compile_jsonpath(std::string_view path,
                                                             std::string_view label) {
  auto compiled = util::JsonPath::compile(path);
  if (!compiled) {
    return std::unexpected(
        ConnectorError::invalid_configuration(std::string(label) + ": invalid JSONPath '" +
                                              std::string(path) + "': " + compiled.error()));
  }
  // Shared and const, so copies of a CompiledFilter point at one compiled path.
  return std::make_shared<const util::JsonPath>(std::move(*compiled));
}

std::expected<std::string, std::string> extract_json_value(const util::JsonPath& path,
                                                           const nlohmann::json& document,
                                                           std::string_view label) {
  const nlohmann::json* node = path.first(document);
  if (node == nullptr) return std::unexpected(std::string(label) + ": no match");
  // This namespace's function, not util's: its empty result is what tells null apart from a text.
  auto text = json_value_text(*node);
  if (!text) return std::unexpected(std::string(label) + ": value is null");
  return std::move(*text);
}

std::optional<std::string> json_value_text(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get_ref<const std::string&>();
  return util::json_value_text(value);
}

// The two prefixes and "system" are matched at the start or as a whole, ":step:" at any position:
// "pipeline-7" and "a:step:b" are reserved, "system2" is not.
bool is_reserved_stream_id(std::string_view stream_id) {
  return stream_id.starts_with("pipeline-") || stream_id.starts_with("mcp-task-") ||
         stream_id == "system" || stream_id.find(":step:") != std::string_view::npos;
}

namespace {

// Removes every quote at either end, not just one pair; quotes further inside stay.
std::string_view without_outer_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

}  // namespace

bool filter_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_null() && b.is_null()) return true;
  if (a.is_boolean() && b.is_boolean()) return a.get<bool>() == b.get<bool>();
  if (a.is_number() && b.is_number()) {
    // The JSON library's own == converts between number types and would find 1 equal to 1.0, so
    // the stored types are compared first.
    if (a.type() != b.type()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    return a == b;
  }
  if (a.is_string() && b.is_string()) {
    return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  }
  // Reached by pairs of different kinds, such as the string "null" and null, which match, and also
  // by two arrays or two objects, which match when their texts do.
  const std::string left = util::json_value_text(a);
  const std::string right = util::json_value_text(b);
  return without_outer_quotes(left) == without_outer_quotes(right);
}

// Filters combine with AND, the nodes of one path and the values of one rule with OR: nodes "a"
// and "b" against values "b" and "c" satisfy a filter through "b". No filters accept every item; a
// path that selects nothing, or an empty value list, rejects it.
bool filters_accept(std::span<const CompiledFilter> filters, const nlohmann::json& item) {
  for (const CompiledFilter& filter : filters) {
    bool satisfied = false;
    for (const nlohmann::json* node : filter.path->evaluate(item)) {
      for (const nlohmann::json& value : filter.rule.values) {
        if (filter_values_equal(*node, value)) {
          satisfied = true;
          break;
        }
      }
      if (satisfied) break;
    }
    if (!satisfied) return false;
  }
  return true;
}

// Notes both keys first and decides after the loop, so their order in the mapping does not matter.
// On failure `out` may be partly filled; read_filter_map then drops it.
util::YamlStatus read_filter_rule(util::YamlRecordReader& reader, util::YamlNodeId node,
                                  FilterRule& out) {
  const util::YamlNodeId id = reader.document().resolve(node);
  const util::YamlNode& n = reader.document().node(id);
  if (n.kind != util::YamlNodeKind::Mapping) return reader.error_at(id, kFilterRuleMismatch);
  std::optional<util::YamlNodeId> one_of;
  std::optional<util::YamlNodeId> equals;
  auto children = reader.document().children(id);
  // Children alternate between key and value, so the step is two and the bound keeps i + 1 inside
  // the list.
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const util::YamlNode& key = reader.node(children[i]);
    if (key.kind != util::YamlNodeKind::Scalar) continue;
    // A repeated key keeps its last value.
    if (key.text == "one_of") {
      one_of = children[i + 1];
    } else if (key.text == "equals") {
      equals = children[i + 1];
    } else {
      // An unknown key is only noted; reading goes on.
      reader.note_unknown_key(key.text);
    }
  }
  auto to_json = [&](util::YamlNodeId value_node, nlohmann::json& value) -> util::YamlStatus {
    util::YamlValue yaml;
    if (auto status = reader.read_value(value_node, yaml); !status) return status;
    value = util::yaml_to_json(yaml);
    return {};
  };
  // A `one_of` that is not a list is passed over, leaving the choice to `equals`. An empty list
  // still counts as a list and gives a rule that no node can meet.
  if (one_of && reader.node(*one_of).kind == util::YamlNodeKind::Sequence) {
    out.kind = FilterRule::Kind::OneOf;
    out.values.clear();
    for (util::YamlNodeId element :
         reader.document().children(reader.document().resolve(*one_of))) {
      nlohmann::json value;
      if (auto status = to_json(element, value); !status) return status;
      out.values.push_back(std::move(value));
    }
    return {};
  }
  // Tests whether the key was present, not what it holds.
  if (equals) {
    out.kind = FilterRule::Kind::Equals;
    nlohmann::json value;
    if (auto status = to_json(*equals, value); !status) return status;
    out.values = {std::move(value)};
    return {};
  }
  return reader.error_at(id, kFilterRuleMismatch);
}

util::YamlStatus read_filter_map(util::YamlRecordReader& reader, util::YamlNodeId node,
                                 std::vector<std::pair<std::string, FilterRule>>& out) {
  out.clear();
  const util::YamlNodeId id = reader.document().resolve(node);
  const util::YamlNode& n = reader.document().node(id);
  // Checked before the kind, so an empty node means no filters instead of a type error.
  if (reader.is_empty(id)) return {};
  if (n.kind != util::YamlNodeKind::Mapping) return reader.invalid_type(id, "a map");
  auto level = reader.use_level(id);
  if (!level) return std::unexpected(std::move(level.error()));
  auto children = reader.document().children(id);
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    std::string path;
    if (auto status = reader.read_text(children[i], path); !status) return status;
    auto scope = reader.enter_key(reader.node(children[i]).text);
    FilterRule rule;
    if (auto status = read_filter_rule(reader, children[i + 1], rule); !status) return status;
    // A path given twice keeps its last rule, as a map does.
    bool replaced = false;
    // Replacing in place keeps the path's first position: paths a, b, a give a with the third
    // rule, then b.
    for (auto& [known, known_rule] : out) {
      if (known == path) {
        known_rule = std::move(rule);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(std::move(path), std::move(rule));
  }
  return {};
}

bool is_reserved_stream(std::string_view stream) {
  return stream.starts_with("pipeline-") || stream.starts_with("mcp-task-") || stream == "system" ||
         stream.find(":step:") != std::string_view::npos;
}

// Takes the list by value so that the rules can be moved out; the result keeps the list's order.
std::expected<std::vector<CompiledFilter>, ConnectorError> compile_filters(
    std::vector<std::pair<std::string, FilterRule>> filters) {
  std::vector<CompiledFilter> compiled;
  compiled.reserve(filters.size());
  for (auto& [path, rule] : filters) {
    auto expression = compile_jsonpath(path, "filter");
    if (!expression) return std::unexpected(std::move(expression.error()));
    compiled.push_back(CompiledFilter{std::move(*expression), std::move(rule)});
  }
  return compiled;
}

}  // namespace kavo::connectors
