/*
 * Exercises YamlRecordReader on generic values, text maps, optional lists and records.
 * read_yaml_document parses the text and hands a reader and the root id to a callback, which fills
 * a variable captured from the test; the returned status tells whether that variable may be used.
 * Most tests compare a printed form, either JSON or the error text. Positions in error text count
 * from one, unlike the zero-based YamlMark.
 */
#include "util/yaml/record_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavo::util {
namespace {

std::expected<YamlValue, YamlError> read_value_of(std::string_view text) {
  YamlValue value;
  auto status = read_yaml_document(
      text, [&](YamlRecordReader& r, YamlNodeId root) { return r.read_value(root, value); });
  if (!status) return std::unexpected(status.error());
  return value;
}

std::string json_of(std::string_view text) {
  // Failures become text as well, so a table row that cannot be read shows its error in the
  // comparison.
  auto value = read_value_of(text);
  if (!value) return "error: " + value.error().to_string();
  return yaml_to_json(*value).dump();
}

TEST(YamlRecordReader, GenericValuesFollowTheTypingTable) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  // Quoting or "!!str" keeps a scalar a string, while plain ones are typed: 010 is decimal 10,
  // 0o10 is 8 and 0x10 is 16. A local tag becomes an object with the tag as its one key. JSON has
  // no infinity or NaN, so those print as null, and keys that are not strings turn into text, in
  // sorted order.
  const Case cases[] = {
      {"[~, null, Null, NULL, '', \"null\"]", R"([null,null,null,null,"","null"])"},
      {"[true, False, yes, No, on, 'true']", R"([true,false,"yes","No","on","true"])"},
      {"[010, 0o10, 0x10, -5, '5', \"5\", 1_000]", R"([10,8,16,-5,"5","5","1_000"])"},
      {"[1.5, .inf, -.inf, .nan, 1e3]", R"([1.5,null,null,null,1000.0])"},
      {"[!!str 5, !!int 5, !!float 5, !!null ~, ! 5]", R"(["5",5,5.0,null,"5"])"},
      {"[!env X, !custom 7, !seq [1], !!map {a: 1}]",
       R"([{"!env":"X"},{"!custom":7},{"!seq":[1]},{"a":1}])"},
      {"{b: 1, a: 2, 3: c, ~: d, true: e}", R"({"3":"c","a":2,"b":1,"null":"d","true":"e"})"},
      {"|\n  block 5\n", R"("block 5\n")"},
      {"a: &x [1, 2]\nb: *x\n", R"({"a":[1,2],"b":[1,2]})"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_of(c.yaml), c.json) << c.yaml;
}

TEST(YamlRecordReader, DuplicateEntriesCompareTypedKeys) {
  struct Case {
    const char* yaml;
    const char* error;  // nullptr: the mapping is accepted
  };
  // Keys are equal when type, value and tag agree: 1 and 01 are both the integer 1, but '1' is a
  // string, and !a x differs from !b x. Sequence keys compare item by item, so [a, b] is not [ab].
  // The error points at the second key, as in "{a: 1, a: 2}", where it stands in column 8.
  const Case cases[] = {
      {"{a: 1, a: 2}", "duplicate entry with key \"a\" at line 1 column 8"},
      {"x:\n  - {1: a, 01: b}\n", "x[0]: duplicate entry with key 1 at line 2 column 12"},
      {"{1: a, '1': b}", nullptr},
      {"{~: a, null: b}", "duplicate entry with key null at line 1 column 8"},
      {"{[1]: a, [1]: b}", "duplicate entry with key [1] at line 1 column 10"},
      {"{[1]: a, [2]: b}", nullptr},
      {"{[a, b]: 1, [ab]: 2, {k: v}: 3}", nullptr},
      {"{!a x: 1, !b x: 2, x: 3}", nullptr},
      {"{!a x: 1, !a x: 2}", "duplicate entry with key \"x\" at line 1 column 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto value = read_value_of(c.yaml);
    if (!c.error) {
      EXPECT_TRUE(value) << value.error().to_string();
      continue;
    }
    // Must end the test on failure, since the next line reads error(), which exists only when
    // reading failed.
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().to_string(), c.error);
  }
}

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(YamlRecordReader, NestingBudgetIs128Levels) {
  EXPECT_TRUE(read_value_of(nested(128)));
  auto too_deep = read_value_of(nested(129));
  ASSERT_FALSE(too_deep);
  std::string path;
  // The root adds no path segment, so the 129th sequence lies 128 steps below it. The parser
  // accepts this depth; the refusal comes from the reader's own, smaller budget.
  for (int i = 0; i < 128; ++i) path += "[0]";
  EXPECT_EQ(too_deep.error().path(), path);
  EXPECT_EQ(too_deep.error().to_string(), path + ": recursion limit exceeded at line 1 column 129");
  // A budget is spent going down and given back coming up: siblings do not add up.
  std::string wide = "[" + nested(127) + ", " + nested(127) + "]";
  EXPECT_TRUE(read_value_of(wide));
}

TEST(YamlRecordReader, AliasesCountAgainstTheBudgetWhereTheyAreUsed) {
  // As written, neither line nests deeply enough to fail: "a" has 100 brackets and "b" has 30.
  // Following the alias inside "b" makes 130 levels, over the budget of 128.
  std::string text = "a: &deep " + nested(100) + "\nb: " + std::string(30, '[') + "*deep" +
                     std::string(30, ']') + "\n";
  auto value = read_value_of(text);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "recursion limit exceeded");
}

TEST(YamlRecordReader, TextMapsAndListsByForm) {
  struct Case {
    const char* yaml;
    const char* result;  // "map:" listing, or the error text
  };
  // Empty text gives an empty map, but an explicit null is an error. Scalars keep their written
  // form, so "~" stays "~". A repeated key is accepted here and the later value wins, unlike in
  // generic values.
  const Case cases[] = {
      {"", "{}"},
      {"{a: 1, b: ~, a: 3}", "{a=3,b=~}"},
      {"{a: [1]}", "a: invalid type: sequence, expected a string at line 1 column 5"},
      {"~", "invalid type: unit value, expected a map at line 1 column 1"},
      {"[a]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"{[k]: v}", "invalid type: sequence, expected a string at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::map<std::string, std::string> map;
    auto status = read_yaml_document(
        c.yaml, [&](YamlRecordReader& r, YamlNodeId root) { return r.read_text_map(root, map); });
    std::string got;
    if (!status) {
      got = status.error().to_string();
    } else {
      got = "{";
      // The map iterates in key order, which keeps the listing stable; a size above 1 means an
      // entry already follows the brace.
      for (const auto& [k, v] : map) got += (got.size() > 1 ? "," : "") + k + "=" + v;
      got += "}";
    }
    EXPECT_EQ(got, c.result);
  }
}

TEST(YamlRecordReader, OptionalTextListKeepsEmptyAndAbsentApart) {
  struct Case {
    const char* yaml;
    std::optional<std::vector<std::string>> expected;
  };
  // No content and a null both leave the list absent, while [] gives a list that is present but
  // empty. Inside a list, "~" and 1 are taken as text.
  const Case cases[] = {
      {"", std::nullopt},
      {"~", std::nullopt},
      {"[]", std::vector<std::string>{}},
      {"[a, 1, ~, 'q']", std::vector<std::string>{"a", "1", "~", "q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::optional<std::vector<std::string>> list;
    auto status = read_yaml_document(c.yaml, [&](YamlRecordReader& r, YamlNodeId root) {
      return r.read_optional_text_list(root, list);
    });
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(list, c.expected);
  }
}

TEST(YamlRecordReader, ErrorPathsNameKeysAndIndices) {
  static constexpr YamlField kFields[] = {{"items"}};
  std::vector<std::uint32_t> items;
  auto status =
      read_yaml_document("items: [1, 2, -3]\n", [&](YamlRecordReader& r, YamlNodeId root) {
        // The field index is ignored because the record has a single field. read_record
        // contributes "items" to the error path and read_list adds "[2]", the zero-based position
        // of the bad element.
        return r.read_record(root, "struct Holder", kFields, [&](std::size_t, YamlNodeId v) {
          return r.read_list(v, items,
                             [&](YamlNodeId e, std::uint32_t& out) { return r.read_u32(e, out); });
        });
      });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().path(), "items[2]");
  EXPECT_EQ(status.error().to_string(),
            "items[2]: invalid value: integer `-3`, expected u32 at line 1 column 15");
}

}  // namespace
}  // namespace kavo::util
