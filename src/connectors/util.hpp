// What the HTTP inbound connectors share about JSON bodies: JSONPath texts
// compiled once with a labelled error, the one value a connector takes out of
// a document, the text a JSON value becomes in events and cursors, and the
// `filter:` rules with the equality they use.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/connector_error.hpp"
#include "util/jsonpath/jsonpath.hpp"
#include "util/yaml/record_reader.hpp"

namespace kavo::connectors {

using CompiledPath = std::shared_ptr<const util::JsonPath>;

// The compiled path, or InvalidConfig "{label}: invalid JSONPath '{path}':
// {parser message}". The text is used exactly as written.
[[nodiscard]] std::expected<CompiledPath, ConnectorError> compile_jsonpath(std::string_view path,
                                                                           std::string_view label);

// The text of the first node the path selects; "{label}: no match" when it
// selects nothing, "{label}: value is null" when the first node is null.
[[nodiscard]] std::expected<std::string, std::string> extract_json_value(
    const util::JsonPath& path, const nlohmann::json& document, std::string_view label);

// null: none; strings as they are; everything else as compact JSON text
// ("true", "12", "3.0", {"a":2,"b":1}).
[[nodiscard]] std::optional<std::string> json_value_text(const nlohmann::json& value);

// Equality of a selected node and a configured value: same kind and value for
// nulls, booleans, strings and numbers (1 and 1.0 differ); any other pair by
// its JSON texts with the double quotes at both ends removed, so "42" equals
// 42 and "true" equals true.
[[nodiscard]] bool filter_values_equal(const nlohmann::json& a, const nlohmann::json& b);

// Streams the engine writes itself: pipeline runs ("pipeline-..."), MCP task
// runs ("mcp-task-..."), their steps (":step:") and "system". A stream id taken
// from outside input must not name one, or a sender could add events to a run.
[[nodiscard]] bool is_reserved_stream_id(std::string_view stream_id);

inline constexpr const char* kReservedStreamDetail = "reserved stream id";

struct FilterRule {
  enum class Kind { OneOf, Equals };
  Kind kind = Kind::Equals;
  // OneOf: the listed values; Equals: the one value.
  std::vector<nlohmann::json> values;
};

struct CompiledFilter {
  CompiledPath path;
  FilterRule rule;
};

// True when every filter has a node (of the item) equal to one of its values.
[[nodiscard]] bool filters_accept(std::span<const CompiledFilter> filters,
                                  const nlohmann::json& item);

inline constexpr const char* kFilterRuleMismatch =
    "data did not match any variant of untagged enum FilterRule";

// A rule mapping: `one_of` holding a list wins over `equals`; `equals: null`
// is the value null.
[[nodiscard]] util::YamlStatus read_filter_rule(util::YamlRecordReader& reader,
                                                util::YamlNodeId node, FilterRule& out);

// A `filter:` mapping of JSONPath texts to rules, in document order.
[[nodiscard]] util::YamlStatus read_filter_map(
    util::YamlRecordReader& reader, util::YamlNodeId node,
    std::vector<std::pair<std::string, FilterRule>>& out);

// Each path compiled with the label "filter"; the first failure is returned.
[[nodiscard]] std::expected<std::vector<CompiledFilter>, ConnectorError> compile_filters(
    std::vector<std::pair<std::string, FilterRule>> filters);

}  // namespace kavo::connectors
