/*
 * Checks that messages and token usage read the same from JSON text as from a parsed value.
 * read_both() sends one text down both paths and returns the two results side by side. The tests
 * then compare them with the message that was written, with the record that a different spelling
 * should give, or with an error message. Token usage has its own two read functions and goes
 * through them in its own test. Malformed messages are chosen so that both paths word the error
 * alike.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/message_read.hpp"
#include "util/json/value.hpp"

namespace kavo::llm {
namespace {

// A message read from text (the reader must end up behind it) and from a parsed value.
struct BothWays {
  // Each member holds its own outcome, so one path can fail while the other succeeds, and a test
  // has to check both.
  util::JsonResult<Message> text;
  util::JsonResult<Message> value;
};

BothWays read_both(std::string_view json) {
  util::JsonReader reader(json);
  auto text = Message::from_json(reader);
  if (text) {
    // Replaces a message that was read with the error, so text left behind it counts as a failure.
    // The other path needs no such step, because it parses the whole text first.
    if (auto end = reader.end_document(); !end) text = std::unexpected(end.error());
  }
  auto parsed = util::parse_json_value(json);
  // A text that is not JSON still yields both results: the reader's own outcome and, for the
  // value, the parse error.
  if (!parsed) return {std::move(text), std::unexpected(parsed.error())};
  return {std::move(text), Message::from_content(*parsed)};
}

TEST(MessageRead, EveryVariantReadsBackFromItsTextAndValue) {
  // The list keeps look-alikes apart: content that is absent and content that is an empty string
  // must not merge on the way back. The arguments "{not json" show that a tool call's arguments
  // are carried as a plain string and are not parsed.
  const Message messages[] = {
      Message::system("be \"brief\"\n"),
      Message::user(""),
      Message::user_multimodal(
          {ContentPart::text("see"), ContentPart::image_base64("image/png", "AA==")}),
      Message::user_multimodal({}),
      Message::assistant(std::nullopt),
      Message::assistant("", {{"c1", "shell", "{not json"}}),
      Message::tool_result("c1", "done"),
  };
  for (const Message& m : messages) {
    const std::string text = m.to_json_text();
    auto both = read_both(text);
    ASSERT_TRUE(both.text.has_value()) << text << ": " << both.text.error().display();
    ASSERT_TRUE(both.value.has_value()) << text << ": " << both.value.error().display();
    EXPECT_EQ(*both.text, m) << text;
    EXPECT_EQ(*both.value, m) << text;
    // The dumped value has its keys in byte order, so the text reader now meets "data" before
    // "media_type" and "arguments" before "id". It must accept members in an order other than the
    // one the writer uses.
    auto from_value_form = read_both(m.to_json_value().dump());
    ASSERT_TRUE(from_value_form.text.has_value()) << from_value_form.text.error().display();
    EXPECT_EQ(*from_value_form.text, m);
  }
}

TEST(MessageRead, AlternativeBodiesReadAsTheSameRecord) {
  // A record may also be an array of its members in declared order: ["i","n","a"] is a tool call
  // with id i, name n and arguments a, and [null,[]] is an assistant message without content or
  // calls. In an object, absent content means the same as null, unknown members are skipped, and
  // "content" may stand before "tool_call_id".
  const std::pair<std::string, Message> cases[] = {
      {R"({"Assistant":{"tool_calls":[]}})", Message::assistant(std::nullopt)},
      {R"({"Assistant":[null,[]]})", Message::assistant(std::nullopt)},
      {R"({"Assistant":{"content":"","tool_calls":[["i","n","a"]],"extra":{"x":[]}}})",
       Message::assistant("", {{"i", "n", "a"}})},
      {R"({"ToolResult":{"content":"c","tool_call_id":"t","more":1}})",
       Message::tool_result("t", "c")},
      {R"( { "UserMultimodal" : { "parts" : [ {"ImageBase64":["m","d"]} ] } } )",
       Message::user_multimodal({ContentPart::image_base64("m", "d")})},
  };
  for (const auto& [json, expected] : cases) {
    auto both = read_both(json);
    ASSERT_TRUE(both.text.has_value()) << json << ": " << both.text.error().display();
    ASSERT_TRUE(both.value.has_value()) << json << ": " << both.value.error().display();
    EXPECT_EQ(*both.text, expected) << json;
    EXPECT_EQ(*both.value, expected) << json;
  }
}

TEST(MessageRead, MalformedMessagesFailAlikeBothWays) {
  const std::string all_variants =
      "one of `System`, `User`, `UserMultimodal`, `Assistant`, `ToolResult`";
  // "content" of an assistant message may be missing, but "tool_calls" may be neither missing nor
  // null; no calls are written as []. The array spelling has no optional places, so [null] fails
  // with length 1. Errors come in member order: with "content" first null and then "b", the null
  // is refused before the repetition is reached. A bare "System" or "Assistant" is a known name
  // without its body, which is a different error from an unknown name.
  const std::pair<std::string, std::string> cases[] = {
      {R"("System")", "invalid type: unit variant, expected newtype variant"},
      {R"("Assistant")", "invalid type: unit variant, expected struct variant"},
      {R"({"assistant":{"tool_calls":[]}})",
       "unknown variant `assistant`, expected " + all_variants},
      {R"("user")", "unknown variant `user`, expected " + all_variants},
      {R"({"Assistant":{"content":"x"}})", "missing field `tool_calls`"},
      {R"({"Assistant":{"content":null,"tool_calls":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"Assistant":[]})",
       "invalid length 0, expected struct variant Message::Assistant with 2 elements"},
      {R"({"Assistant":[null]})",
       "invalid length 1, expected struct variant Message::Assistant with 2 elements"},
      {R"({"ToolResult":{"tool_call_id":"t","content":"a","content":"b"}})",
       "duplicate field `content`"},
      {R"({"ToolResult":{"tool_call_id":"t","content":null,"content":"b"}})",
       "invalid type: null, expected a string"},
      {R"({"UserMultimodal":{"parts":["Text"]}})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"UserMultimodal":{"parts":[{"Image":"x"}]}})",
       "unknown variant `Image`, expected `Text` or `ImageBase64`"},
      {R"({"UserMultimodal":{"parts":{}}})", "invalid type: map, expected a sequence"},
      {R"({"Assistant":{"tool_calls":[{"id":"i","name":"n"}]}})", "missing field `arguments`"},
      {R"({"Assistant":{"tool_calls":[["i","n"]]}})",
       "invalid length 2, expected struct ToolCallInfo with 3 elements"},
      {R"({"Assistant":{"tool_calls":[5]}})",
       "invalid type: integer `5`, expected struct ToolCallInfo"},
      {R"({"User":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [json, message] : cases) {
    auto both = read_both(json);
    ASSERT_FALSE(both.text.has_value()) << json;
    ASSERT_FALSE(both.value.has_value()) << json;
    EXPECT_EQ(both.text.error().message(), message) << json;
    EXPECT_EQ(both.value.error().message(), message) << json;
  }
}

TEST(TokenUsageRead, CacheCountersDefaultAndRangesHold) {
  // The array order is input, output, cached input, cache creation, and the last two may be left
  // out: [1,2,3] gives 1 2 3 0, while [1] is too short. Each counter is a u32, so 4294967295 is
  // the largest accepted and 4294967296 fails. 1.0 is refused although it is whole.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"input_tokens":1,"output_tokens":2})", "1 2 0 0"},
      {R"({"output_tokens":2,"reasoning_tokens":9,"input_tokens":1,"cache_creation_tokens":4})",
       "1 2 0 4"},
      {"[1,2]", "1 2 0 0"},
      {"[1,2,3]", "1 2 3 0"},
      {"[4294967295,0,0,0]", "4294967295 0 0 0"},
      {R"({"input_tokens":1})", "missing field `output_tokens`"},
      {R"({"cached_input_tokens":1})", "missing field `input_tokens`"},
      {"[1]", "invalid length 1, expected struct TokenUsage with 4 elements"},
      {"[4294967296,0]", "invalid value: integer `4294967296`, expected u32"},
      {"[-1,0]", "invalid value: integer `-1`, expected u32"},
      {"[1.0,0]", "invalid type: floating point `1.0`, expected u32"},
      {R"([true,0])", "invalid type: boolean `true`, expected u32"},
      {R"(["1",0])", R"(invalid type: string "1", expected u32)"},
      {"null", "invalid type: null, expected struct TokenUsage"},
  };
  // Success and failure both become a string, so one column of the table can hold either the four
  // counters or a message.
  const auto show = [](const util::JsonResult<TokenUsage>& u) {
    if (!u) return u.error().message();
    return std::to_string(u->input_tokens) + " " + std::to_string(u->output_tokens) + " " +
           std::to_string(u->cached_input_tokens) + " " + std::to_string(u->cache_creation_tokens);
  };
  for (const auto& [json, expected] : cases) {
    util::JsonReader reader(json);
    EXPECT_EQ(show(read_token_usage(reader)), expected) << json;
    auto parsed = util::parse_json_value(json);
    // The table holds only well-formed JSON; its failures come from the shape of the usage, not
    // from the parser.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(show(token_usage_from(*parsed)), expected) << json;
  }
}

}  // namespace
}  // namespace kavo::llm
