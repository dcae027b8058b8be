/*
 * Builds JSON Schema documents from small hand-written records and compares the generated text
 * with exact expected strings. `document` starts at `kTop`, whose builder calls `record_field` for
 * each nested record; that yields a `$ref` and files the nested record under `definitions`. The
 * builders take the generator by reference because it has to remember which records it has already
 * filed. The later tests need no generator and look at single field and word-choice schemas.
 */
#include "config/schema/generator.hpp"

#include <gtest/gtest.h>

namespace kavo::config {
namespace {

using nlohmann::json;

// A record whose field refers back to the record itself (a tree node).
json node_schema(SchemaGenerator& generator);
// `kNode` needs the address of `node_schema`, whose body in turn needs `kNode`; the declaration
// ahead of it breaks that circle.
constexpr SchemaRecord kNode{"Node", "test::Node", &node_schema};
json node_schema(SchemaGenerator& generator) {
  return record_schema("", {{"children", list_field(record_field(generator, kNode)), json::array(),
                             "Nested nodes."}});
}

// Two different records that share the name `Leaf`.
json leaf_a(SchemaGenerator&) {
  return record_schema("a", {{"x", text_field(), std::nullopt, ""}});
}
json leaf_b(SchemaGenerator&) {
  return record_schema("b", {{"y", flag_field(), std::nullopt, ""}});
}
constexpr SchemaRecord kLeafA{"Leaf", "test::a::Leaf", &leaf_a};
constexpr SchemaRecord kLeafB{"Leaf", "test::b::Leaf", &leaf_b};

// Braced lists are evaluated left to right, so `kLeafA` is met before `kLeafB` and takes the plain
// name `Leaf`. Swapping the two fields would swap the definition names expected below.
json top_schema(SchemaGenerator& generator) {
  return record_schema(
      "Top.", {
                  {"tree", record_field(generator, kNode), std::nullopt, "The tree."},
                  {"a", optional_field(record_field(generator, kLeafA)), json(nullptr), ""},
                  {"b", record_field(generator, kLeafB), std::nullopt, ""},
                  {"a_again", list_field(record_field(generator, kLeafA)), std::nullopt, ""},
              });
}
constexpr SchemaRecord kTop{"Top", "test::Top", &top_schema};

TEST(SchemaGenerator, FilesEachRecordOnceAndTellsSameNamesApart) {
  const json doc = SchemaGenerator{}.document(kTop);
  // Node, Leaf and Leaf2: the second use of `kLeafA` adds nothing, and the root record stays
  // outside `definitions`.
  EXPECT_EQ(doc["definitions"].size(), 3u);
  // A record that refers to itself gets a reference, not an endless descent.
  EXPECT_EQ(
      doc["definitions"]["Node"]["properties"]["children"].dump(),
      R"({"default":[],"description":"Nested nodes.","items":{"$ref":"#/definitions/Node"},"type":"array"})");
  EXPECT_EQ(doc["definitions"]["Leaf"]["description"], "a");
  EXPECT_EQ(doc["definitions"]["Leaf2"]["description"], "b");
  EXPECT_EQ(doc["properties"]["b"].dump(), R"({"$ref":"#/definitions/Leaf2"})");
  EXPECT_EQ(doc["properties"]["a_again"]["items"].dump(), R"({"$ref":"#/definitions/Leaf"})");
  // A described reference moves into a one-element allOf; one inside anyOf stays.
  EXPECT_EQ(doc["properties"]["tree"].dump(),
            R"({"allOf":[{"$ref":"#/definitions/Node"}],"description":"The tree."})");
  EXPECT_EQ(doc["properties"]["a"].dump(),
            R"({"anyOf":[{"$ref":"#/definitions/Leaf"},{"type":"null"}],"default":null})");
  // `a` is absent because it has a default. The names are expected in alphabetical order, not in
  // the order `top_schema` declares them.
  EXPECT_EQ(doc["required"].dump(), R"(["a_again","b","tree"])");
  EXPECT_EQ(doc["title"], "Top");
}

TEST(SchemaGenerator, FieldForms) {
  struct Case {
    FieldSchema field;
    bool optional;
    const char* compact;
  };
  const Case cases[] = {
      {optional_field(text_field()), true, R"({"type":["string","null"]})"},
      {optional_field(list_field(text_field())), true,
       R"({"items":{"type":"string"},"type":["array","null"]})"},
      {optional_field(count_field(CountFormat::Uint32)), true,
       R"({"format":"uint32","minimum":0.0,"type":["integer","null"]})"},
      {optional_field(any_field()), true, "true"},
      {map_field(flag_field()), false,
       R"({"additionalProperties":{"type":"boolean"},"type":"object"})"},
  };
  for (const Case& c : cases) {
    // Comparing dumped text is stricter than comparing JSON values: `0` and `0.0` are equal as
    // numbers but print differently.
    EXPECT_EQ(c.field.schema.dump(), c.compact);
    EXPECT_EQ(c.field.optional, c.optional) << c.compact;
  }
}

TEST(SchemaGenerator, WordChoices) {
  // Words without a description share one enum even when a described word stands between them, so
  // `a` and `c` are joined around `b`.
  EXPECT_EQ(
      word_choice_schema("", {{"a", ""}, {"b", "B."}, {"c", ""}}).dump(),
      R"({"oneOf":[{"enum":["a","c"],"type":"string"},{"description":"B.","enum":["b"],"type":"string"}]})");
  EXPECT_EQ(word_choice_schema("D.", {{"a", ""}, {"b", ""}}).dump(),
            R"({"description":"D.","enum":["a","b"],"type":"string"})");
}

}  // namespace
}  // namespace kavo::config
