/*
 * Tests a pull reader for JSON at several levels: single strings and numbers, a token stream,
 * skipping of whole values, and the value tree that parse_json_value builds on top. Errors are
 * compared by their displayed text, including line and column. The tests that call parse_string or
 * ignore_string first step over the opening quote with eat(), because those calls start inside the
 * string. Two tests guard cost rather than results: skipping must not recurse, and reading tokens
 * must not compute positions.
 */
#include "util/json/reader.hpp"

#include <gtest/gtest.h>

#include "util/json/value.hpp"

namespace kavo::util {
namespace {

// Reduces a parse to one comparable string: "ok" for success, otherwise the displayed error.
std::string error_of(std::string_view text) {
  auto value = parse_json_value(text);
  return value ? std::string("ok") : value.error().display();
}

TEST(JsonReader, SyntaxErrorsNameTheirPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[1,\n2,]", "trailing comma at line 2 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.text), c.error) << testing::PrintToString(c.text);
}

TEST(JsonReader, StringsDecodeEscapesAndSurrogatePairs) {
  JsonReader r(R"("a\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00z")");
  // Consumes the opening quote, which parse_string expects to be behind it already.
  r.eat();
  auto text = r.parse_string();
  ASSERT_TRUE(text.has_value()) << text.error().display();
  // The pair D83D DE00 joins into one code point: 0x10000 + (0x3D << 10) + 0x200 is U+1F600,
  // written as the four bytes F0 9F 98 80.
  EXPECT_EQ(*text, "a\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
}

TEST(JsonReader, NumbersKeepIntegersExactAndTurnTheRestToFloatingPoint) {
  struct Case {
    std::string text;
    std::string described;
  };
  // Integers stay exact from the signed 64-bit minimum to the unsigned 64-bit maximum; one step
  // beyond either end turns them into doubles. "-0" becomes floating point too, since an integer
  // would lose the sign. A number too small for a double becomes 0.0, whereas one too large is an
  // error.
  const Case cases[] = {
      {"0", "integer `0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"-9223372036854775809", "floating point `-9223372036854776000.0`"},
      {"-0", "floating point `-0.0`"},
      {"1.0", "floating point `1.0`"},
      {"200.0", "floating point `200.0`"},
      {"1e300", "floating point `1" + std::string(300, '0') + ".0`"},
      {"0.001", "floating point `0.001`"},
      {"1.5e-7", "floating point `0.00000015`"},
      {"1e-400", "floating point `0.0`"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    auto n = r.parse_number();
    ASSERT_TRUE(n.has_value()) << c.text << ": " << n.error().display();
    EXPECT_EQ(n->describe(), c.described) << c.text;
  }
}

// Strings are scanned several bytes at a time: every byte that ends a plain run
// must be found wherever it falls in such a block, and only bytes before it count.
TEST(JsonReader, StringScanFindsEachSpecialByteAtEveryPlace) {
  struct Special {
    std::string bytes;
    std::string decoded;  // empty: the read fails
    std::string error;    // "{}" stands for the column
  };
  const Special specials[] = {
      {"\\n", "\n", ""},
      {"\xC3\xA9", "\xC3\xA9", ""},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xFF", "", "invalid unicode code point"},
  };
  const std::string tail(19, 'b');
  // Moving the special byte through twenty successive offsets puts it at different places in a
  // block and also past the first one. The 19 letters behind it leave enough text for a block read
  // to continue beyond it.
  for (std::size_t lead = 0; lead < 20; ++lead) {
    const std::string head(lead, 'a');
    {
      // A second quote follows later, so the scan must pick the first one. The offset then counts
      // the opening quote, the letters and the closing quote: lead + 2.
      const std::string text = "\"" + head + "\"" + tail + "\"";
      JsonReader r(text);
      r.eat();
      auto read = r.parse_string();
      ASSERT_TRUE(read.has_value()) << lead;
      EXPECT_EQ(*read, head);
      EXPECT_EQ(r.offset(), lead + 2);
    }
    for (const auto& special : specials) {
      const std::string text = "\"" + head + special.bytes + tail + "\"";
      JsonReader r(text);
      r.eat();
      auto read = r.parse_string();
      if (special.error.empty()) {
        ASSERT_TRUE(read.has_value()) << lead << " " << read.error().display();
        EXPECT_EQ(*read, head + special.decoded + tail) << lead;
        EXPECT_EQ(r.offset(), text.size());
      } else {
        ASSERT_FALSE(read.has_value()) << lead;
        // A control character is reported where it stands, behind the opening quote and the
        // letters. Invalid UTF-8 is reported at the closing quote, which is the last byte of the
        // text.
        const std::size_t column = special.bytes == "\x01" ? lead + 2 : text.size();
        EXPECT_EQ(read.error().display(),
                  special.error + " at line 1 column " + std::to_string(column));
      }
      JsonReader skipping(text);
      skipping.eat();
      // Skipping still rejects control characters but does not check UTF-8, so the string with
      // \xFF passes here although parse_string refuses it.
      EXPECT_EQ(skipping.ignore_string().has_value(), special.bytes != "\x01") << lead;
    }
  }
}

TEST(JsonReader, SkipsAValueOfAnyDepthWithoutRecursion) {
  // Deep enough that a call per level would risk overflowing the stack. The limit of
  // parse_json_value does not apply to skip_value.
  constexpr std::size_t kDepth = 100'000;
  std::string text(kDepth, '[');
  text += "{\"a\":[1,\"x\",null]}";
  text.append(kDepth, ']');
  text += " 7";
  JsonReader r(text);
  ASSERT_TRUE(r.skip_value().has_value());
  // Reading 7 next shows that the skip ended exactly behind the last closing bracket.
  auto seven = r.next_token();
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->number.u, 7u);

  std::string unclosed(kDepth, '[');
  JsonReader broken(unclosed);
  EXPECT_EQ(broken.skip_value().error().display(),
            "EOF while parsing a value at line 1 column 100000");
}

TEST(JsonReader, NestingLimitCountsTheOutermostValueAsLevelOne) {
  for (const char* open_close : {"[]", "{}"}) {
    // Builds depth - 1 opening levels around one empty container, then closes them; nested(3) for
    // arrays is "[[[]]]".
    const auto nested = [&](std::size_t depth) {
      std::string text;
      for (std::size_t i = 0; i + 1 < depth; ++i)
        text += open_close[0] == '[' ? std::string("[") : std::string("{\"k\":");
      text += open_close;
      for (std::size_t i = 0; i + 1 < depth; ++i) text += open_close[1];
      return text;
    };
    EXPECT_EQ(error_of(nested(127)), "ok") << open_close;
    const std::string deep = error_of(nested(128));
    EXPECT_TRUE(deep.starts_with("recursion limit exceeded at line 1 column ")) << deep;
  }
  // The limit strikes at the 128th opening bracket itself, before the reader can notice that the
  // input ends there.
  EXPECT_EQ(error_of(std::string(128, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, TokensCarryOffsetLineAndColumn) {
  JsonReader r("{\n  \"k\": [true, -1.5]\n}");
  std::vector<std::pair<JsonTokenKind, JsonPosition>> seen;
  for (;;) {
    auto token = r.next_token();
    ASSERT_TRUE(token.has_value()) << token.error().display();
    seen.emplace_back(token->kind, r.token_position(*token));
    if (token->kind == JsonTokenKind::End) break;
  }
  // The positions are those of the first byte of a token. End has no byte of its own and takes the
  // place of the last one read, so it shares 3:1 with the closing brace.
  const std::vector<std::pair<JsonTokenKind, JsonPosition>> expected = {
      {JsonTokenKind::BeginObject, {1, 1}}, {JsonTokenKind::String, {2, 3}},
      {JsonTokenKind::Colon, {2, 6}},       {JsonTokenKind::BeginArray, {2, 8}},
      {JsonTokenKind::True, {2, 9}},        {JsonTokenKind::Comma, {2, 13}},
      {JsonTokenKind::Number, {2, 15}},     {JsonTokenKind::EndArray, {2, 19}},
      {JsonTokenKind::EndObject, {3, 1}},   {JsonTokenKind::End, {3, 1}},
  };
  EXPECT_EQ(seen, expected);
}

// Working out a line and column walks the text from its start; doing it per token
// made a loop of next_token quadratic. Only the error may work one out.
TEST(JsonReader, ReadingTokensWorksOutNoPositionUntilAnError) {
  std::string text = "[\n";
  for (int i = 0; i < 50'000; ++i) text += "1, \"s\", true, null, {\"k\": -2.5},\n";
  const std::size_t bad_line = 50'002;
  text += "  x]";
  JsonReader r(text);
  std::size_t tokens = 0;
  for (;;) {
    auto token = r.next_token();
    if (!token) {
      EXPECT_EQ(token.error().display(),
                "expected value at line " + std::to_string(bad_line) + " column 3");
      break;
    }
    // Reaching the end would mean that the bad x was accepted; stopping here also keeps the loop
    // finite.
    ASSERT_NE(token->kind, JsonTokenKind::End);
    ++tokens;
  }
  // One token for the opening bracket, then 14 per line: five values, of which the object takes
  // five tokens, and the five commas between and after them.
  EXPECT_EQ(tokens, 1u + 50'000u * 14u);
  EXPECT_EQ(r.position_lookups(), 1u);
}

TEST(JsonValue, KeepsMembersInOrderWithRepeatedKeys) {
  auto value = parse_json_value(R"({"b":1,"a":[true,null],"b":"x"})");
  ASSERT_TRUE(value.has_value());
  const auto* members = value->as_object();
  ASSERT_NE(members, nullptr);
  // Members are a sequence rather than a map, so the second "b" neither replaces the first nor is
  // dropped.
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].first, "b");
  EXPECT_EQ((*members)[1].first, "a");
  EXPECT_EQ((*members)[2].first, "b");
  EXPECT_EQ((*members)[2].second.describe(), "string \"x\"");
  EXPECT_EQ((*members)[1].second.describe(), "sequence");
}

}  // namespace
}  // namespace kavo::util
