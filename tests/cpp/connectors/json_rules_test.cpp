/*
 * Checks how JSON values become text, how they compare with the values of YAML filter rules, and
 * how JSONPath expressions pick values and decide whether an item is accepted. Most tests walk a
 * table of cases and name the failing one in the message. Rule values pass through yaml_json, so a
 * comparison sees what the YAML reader makes of them, quoted or plain. The filter tests share
 * read_filters_text, which parses, reads and compiles a filter map in that order and yields either
 * "ok" or the message of the first step that failed.
 */
#include <gtest/gtest.h>

#include <string>

#include "connectors/util.hpp"
#include "util/yaml/document.hpp"

namespace kavo::connectors {
namespace {

using nlohmann::json;

// A value as a YAML filter rule would give it.
json yaml_json(std::string_view yaml) {
  // Stays JSON null if the reading fails, which would look like a rule of `~`; the check on
  // `status` tells the two apart.
  json out;
  auto status =
      util::read_yaml_document(yaml, [&](util::YamlRecordReader& r, util::YamlNodeId root) {
        util::YamlValue value;
        auto read = r.read_value(root, value);
        if (read) out = util::yaml_to_json(value);
        return read;
      });
  EXPECT_TRUE(status) << yaml;
  return out;
}

// A string on its own loses its quotes, while strings inside an array or object keep quotes and
// escapes. Null has no text at all, unlike the empty string. Containers come out compact with
// their keys sorted, so {"b": 1, "a": 2} gives {"a":2,"b":1}.
TEST(JsonValueText, ByKind) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"12", "12"},
      {"-3", "-3"},
      {"2.5", "2.5"},
      {"3.0", "3.0"},
      {"1e21", "1e21"},
      {"\"abc\"", "abc"},
      {"\"\"", ""},
      {"true", "true"},
      {"null", std::nullopt},
      {"[1, 2]", "[1,2]"},
      {"{\"b\": 1, \"a\": 2}", "{\"a\":2,\"b\":1}"},
      {"{\"s\": \"q\\\"\"}", "{\"s\":\"q\\\"\"}"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(json_value_text(json::parse(text)), expected) << text;
  }
}

// The kind of a value does not matter as long as its text agrees: the number 5 equals the string
// '5', but 5 and 5.0 differ because their texts do. Null equals both `~` and the string 'null'.
// Case and array order count, object key order does not.
TEST(FilterValuesEqual, NodeAgainstRuleValue) {
  struct Case {
    const char* node;  // JSON
    const char* rule;  // YAML
    bool equal;
  };
  const Case cases[] = {
      {"5", "'5'", true},
      {"5", "5", true},
      {"5", "5.0", false},
      {"5.0", "5.0", true},
      {"\"5\"", "'5.0'", false},
      {"true", "'true'", true},
      {"true", "true", true},
      {"false", "true", false},
      {"null", "'null'", true},
      {"null", "~", true},
      {"\"Alice\"", "alice", false},
      {"[1,2]", "[1, 2]", true},
      {"[1,2]", "[2, 1]", false},
      {"{\"b\":1,\"a\":2}", "{a: 2, b: 1}", true},
      {"42", "42", true},
      {"-42", "-42", true},
      {"\"42\"", "42", true},
      {"42.0", "42", false},
      {"\"\\\"x\\\"\"", "x", false},
  };
  for (const Case& c : cases) {
    const json node = json::parse(c.node);
    const json rule = yaml_json(c.rule);
    EXPECT_EQ(filter_values_equal(node, rule), c.equal) << c.node << " vs " << c.rule;
    // The comparison must give the same answer with its sides exchanged.
    EXPECT_EQ(filter_values_equal(rule, node), c.equal) << c.rule << " vs " << c.node;
  }
}

TEST(CompileJsonPath, LabelledErrors) {
  auto missing_root = compile_jsonpath("result[*]", "extract.items");
  ASSERT_FALSE(missing_root);
  // Compares the start of the message, up to where the JSONPath parser's own reason begins. The
  // label tells the user which setting holds the bad path.
  EXPECT_TRUE(missing_root.error().message().starts_with(
      "invalid configuration: extract.items: invalid JSONPath 'result[*]': "))
      << missing_root.error().message();
  EXPECT_TRUE(compile_jsonpath("$.result[*]", "extract.items"));
  // The text is used exactly as written.
  EXPECT_FALSE(compile_jsonpath(" $.a", "extract.content"));
  EXPECT_FALSE(compile_jsonpath("$.a ", "extract.content"));
}

// The first match decides alone: for [null, 2] the result is the null error, not 2. A path that
// matches nothing has its own error, distinct from a match that is null. For `$..id` the outer
// object's 3 comes before the nested 7, although 7 stands first in the text.
TEST(ExtractJsonValue, FirstNodeOnly) {
  struct Case {
    const char* path;
    const char* document;
    const char* result;  // text, or the error
  };
  const Case cases[] = {
      {"$.a", R"({"a": [1, 2]})", "[1,2]"},
      {"$.a[*]", R"({"a": [1, 2]})", "1"},
      {"$.a", R"({"a": null})", "error: label: value is null"},
      {"$.a", R"({})", "error: label: no match"},
      {"$.a[*]", R"({"a": [null, 2]})", "error: label: value is null"},
      {"$.message.from.username", R"({"message": {"from": {"username": "bob"}}})", "bob"},
      {"$..id", R"({"x": {"id": 7}, "id": 3})", "3"},
  };
  for (const Case& c : cases) {
    auto path = compile_jsonpath(c.path, "label");
    ASSERT_TRUE(path) << c.path;
    auto text = extract_json_value(**path, json::parse(c.document), "label");
    EXPECT_EQ(text ? *text : "error: " + text.error(), c.result) << c.path << " " << c.document;
  }
}

// `out` is assigned only when every step succeeds, so after an error it keeps what the caller put
// in.
std::string read_filters_text(std::string_view yaml, std::vector<CompiledFilter>& out) {
  auto document = util::YamlDocument::parse(yaml);
  if (!document) return document.error().to_string();
  util::YamlRecordReader reader(*document, util::YamlRecordReader::kNestingBudget,
                                util::kPluginEntryRules);
  std::vector<std::pair<std::string, FilterRule>> rules;
  if (auto status = read_filter_map(reader, document->root(), rules); !status) {
    return status.error().message();
  }
  auto compiled = compile_filters(std::move(rules));
  if (!compiled) return compiled.error().message();
  out = std::move(*compiled);
  return "ok";
}

// Each path needs one matching node that its rule accepts, and an item must pass every filter, so
// an empty map accepts it. A `one_of` list takes precedence over `equals`: with one_of [1] and
// equals 2, the item 2 is rejected. A `one_of` that is no list is passed over in favour of
// `equals`. A missing node fails even `equals: null`.
TEST(Filters, RulesAndAcceptance) {
  struct Case {
    const char* filters;
    const char* item;
    bool accepted;
  };
  const Case cases[] = {
      {"'$.message.from.username': {one_of: [alice, bob]}",
       R"({"message": {"from": {"username": "bob"}}})", true},
      {"'$.message.from.username': {one_of: [alice, bob]}", R"({"message": {}})", false},
      {"'$.n': {equals: 42}", R"({"n": 42})", true},
      {"'$.n': {equals: 42}", R"({"n": "42"})", true},
      {"'$.n': {equals: 42}", R"({"n": 42.0})", false},
      {"'$.n': {one_of: [1], equals: 2}", R"({"n": 1})", true},
      {"'$.n': {one_of: [1], equals: 2}", R"({"n": 2})", false},
      {"'$.n': {one_of: 1, equals: 2}", R"({"n": 2})", true},
      {"'$.n': {one_of: []}", R"({"n": 2})", false},
      {"'$.n': {equals: null}", R"({"n": null})", true},
      {"'$.n': {equals: null}", R"({})", false},
      {"'$.tags[*]': {equals: urgent}", R"({"tags": ["low", "urgent"]})", true},
      {"{'$.a': {equals: 1}, '$.b': {equals: 2}}", R"({"a": 1, "b": 3})", false},
      {"{}", R"({"a": 1})", true},
  };
  for (const Case& c : cases) {
    std::vector<CompiledFilter> filters;
    ASSERT_EQ(read_filters_text(c.filters, filters), "ok") << c.filters;
    EXPECT_EQ(filters_accept(filters, json::parse(c.item)), c.accepted)
        << c.filters << " on " << c.item;
  }
}

// The first four fail while the map is read, as they fit no form of rule. The last has a valid
// rule and fails when its path is compiled, under the label `filter`.
TEST(Filters, ConfigurationErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"'$.a': plain", "data did not match any variant of untagged enum FilterRule"},
      {"'$.a': {other: 1}", "data did not match any variant of untagged enum FilterRule"},
      {"'$.a': {one_of: 1}", "data did not match any variant of untagged enum FilterRule"},
      {"'$.a': [1]", "data did not match any variant of untagged enum FilterRule"},
      {"'a.b': {equals: 1}", "invalid configuration: filter: invalid JSONPath 'a.b': "},
  };
  for (const auto& [yaml, message] : cases) {
    std::vector<CompiledFilter> filters;
    EXPECT_TRUE(read_filters_text(yaml, filters).starts_with(message)) << yaml;
  }
}

}  // namespace
}  // namespace kavo::connectors
