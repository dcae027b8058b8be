/*
 * Tests a writer that appends JSON to a string through chained calls and places the commas and
 * colons itself. Fixed cases pin escaping, nesting and number text; a randomized test then reads
 * the output back with nlohmann::json as an independent judge. json_string_size is checked beside
 * the writer, because its result has to equal the length actually written.
 */
#include "util/json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "util/text/utf8.hpp"

namespace kavo::util {
namespace {

std::string as_string(std::string_view text) {
  JsonWriter out;
  out.string(text);
  // take() is called on an rvalue, as it gives up the writer's text; the writer is not used
  // afterwards.
  return std::move(out).take();
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string input;
    std::string written;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01", R"("\u0001")"},
      {"\x1f\x0b", R"("\u001f\u000b")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"a/b", R"("a/b")"},   // the slash stays
      {"\x7f", "\"\x7f\""},  // DEL stays
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 is not escaped either
      // Invalid UTF-8 becomes U+FFFD, one per maximal ill-formed subsequence,
      // and escaping still applies around it.
      {"a\xFF\n", "\"a\xEF\xBF\xBD\\n\""},
      {"\xE2\x82\"", "\"\xEF\xBF\xBD\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_string(c.input), c.written) << testing::PrintToString(c.input);
    // The size includes both quotes and the escapes: the three bytes a, backslash, b give 6. For
    // invalid UTF-8 it has to count the three bytes of the replacement character, not the input
    // byte.
    EXPECT_EQ(json_string_size(c.input), c.written.size()) << testing::PrintToString(c.input);
  }
}

// Covers the places where a comma could go wrong: after a key, at the start of a container, and
// after a nested container has closed. Raw text is inserted unchanged but counts as a value, so a
// comma follows it before "tail".
TEST(JsonWriter, SeparatesMembersAndElementsCompactly) {
  JsonWriter out;
  out.begin_object();
  out.key("a").number(1);
  out.key("b").begin_array();
  out.begin_object().end_object();
  out.begin_array().end_array();
  out.null().boolean(true).boolean(false);
  out.end_array();
  out.key("c").begin_object();
  out.key("d").string("e");
  out.end_object();
  out.key("raw").raw(R"({"x":[1]})");
  out.key("tail").optional_string(std::nullopt);
  out.end_object();
  EXPECT_EQ(out.text(),
            R"({"a":1,"b":[{},[],null,true,false],"c":{"d":"e"},"raw":{"x":[1]},"tail":null})");
}

TEST(JsonWriter, KeysAreEscapedLikeStrings) {
  JsonWriter out;
  out.begin_object().key("a\"b\x01").null().end_object();
  EXPECT_EQ(out.text(), R"({"a\"b\u0001":null})");
}

TEST(JsonWriter, WritesIntegersOfEveryWidthInPlainDecimal) {
  JsonWriter out;
  out.begin_array();
  // The two extremes do not fit one common 64-bit type, so signed and unsigned values must each
  // keep their own range.
  out.number(std::numeric_limits<std::uint64_t>::max());
  out.number(std::numeric_limits<std::int64_t>::min());
  out.number(std::uint16_t{65535});
  out.number(std::uint32_t{0});
  out.number(-5);
  // An empty optional still has to write null, or the array would lose an element.
  out.optional_number(std::optional<std::uint64_t>{});
  out.optional_number(std::optional<std::uint64_t>{7});
  out.end_array();
  EXPECT_EQ(out.text(), "[18446744073709551615,-9223372036854775808,65535,0,-5,null,7]");
}

TEST(JsonWriter, AnyBytesGiveJsonThatReadsBackAsTheirRepairedText) {
  // Bytes drawn mostly from the troublesome ranges: controls, quote, backslash,
  // continuation and lead bytes.
  std::mt19937 random(20240506);
  // The length 9 is needed because the first byte is NUL, which would otherwise end the literal at
  // once and leave an empty string.
  const std::string alphabet = std::string("\0\x01\x1f\"\\/aZ\x7f", 9) +
                               "\x80\xbf\xc2\xc3\xe0\xe2\xed\xf0\xf4\xf5\xff\xa9\x82\x9f";
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 23, so empty input and sequences cut off at the end occur as well.
    std::string input(random() % 24, '\0');
    for (char& c : input) c = alphabet[random() % alphabet.size()];
    const std::string written = as_string(input);
    ASSERT_EQ(json_string_size(input), written.size()) << testing::PrintToString(input);
    // With exceptions switched off, a parse failure yields a discarded value, which lets the
    // assertion print the input that caused it.
    const auto parsed = nlohmann::json::parse(written, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << testing::PrintToString(input);
    // Ties the writer's repair of invalid bytes to sanitize_utf8: both must replace the same
    // subsequences, or the texts differ.
    ASSERT_EQ(parsed.get<std::string>(), sanitize_utf8(input)) << testing::PrintToString(input);
  }
}

}  // namespace
}  // namespace kavo::util
