/*
 * Compares the indented text of nlohmann::json values with exact expected strings, covering empty
 * containers, nesting, number types and escapes.
 */
#include "util/json/pretty_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavo::util {
namespace {

using nlohmann::json;

TEST(JsonPrettyText, Layout) {
  struct Case {
    json value;
    const char* text;
  };
  // The default json object is a sorted map, so members come out in byte order of their keys, not
  // in the order given here: "B" precedes "z". Empty containers stay on one line, and non-ASCII
  // text is not escaped.
  const Case cases[] = {
      {json::object(), "{}"},
      {json::array(), "[]"},
      {json{{"b", json::array()}, {"a", json::object()}}, "{\n  \"a\": {},\n  \"b\": []\n}"},
      {json{{"z", 1}, {"B", json{{"y", json::array({1, "x", nullptr})}}}},
       "{\n  \"B\": {\n    \"y\": [\n      1,\n      \"x\",\n      null\n    ]\n  },\n  \"z\": "
       "1\n}"},
      {json{{"min", 0.0}, {"f", 1.5}, {"neg", -3}, {"big", 18446744073709551615ull}},
       "{\n  \"big\": 18446744073709551615,\n  \"f\": 1.5,\n  \"min\": 0.0,\n  \"neg\": -3\n}"},
      {json("ü — \"q\"\n\\"), "\"ü — \\\"q\\\"\\n\\\\\""},
      {json(true), "true"},
      // Bytes that are not UTF-8 become U+FFFD instead of failing.
      {json(std::string("a\xff")), "\"a\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_value_pretty_text(c.value), c.text);
}

}  // namespace
}  // namespace kavo::util
