/*
 * Pins down the two JSON forms of messages and token usage. The text form keeps the members in
 * declared order, while the value form, once dumped, has its keys in byte order. The message table
 * compares both with literal strings and then parses the text to show that the two differ only in
 * order. Another test writes messages into a document that is already open.
 */
#include "llm/message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavo::llm {
namespace {

struct MessageCase {
  Message message;
  std::string text;   // keys in declared order
  std::string value;  // the value written out: keys in byte order
};

TEST(Message, EveryVariantWritesItsTextAndValue) {
  // The order shows where a record has several members: an image is written as "media_type",
  // "data" in the text but as "data", "media_type" in the value. Absent content is written as null
  // and empty content as "", and an empty list stays as [], so nothing is dropped.
  const MessageCase cases[] = {
      {Message::system("be brief"), R"({"System":"be brief"})", R"({"System":"be brief"})"},
      {Message::user("a \"quote\"\n"), R"({"User":"a \"quote\"\n"})",
       R"({"User":"a \"quote\"\n"})"},
      {Message::user_multimodal(
           {ContentPart::text("look"), ContentPart::image_base64("image/png", "iVBOR")}),
       R"({"UserMultimodal":{"parts":[{"Text":"look"},{"ImageBase64":{"media_type":"image/png","data":"iVBOR"}}]}})",
       R"({"UserMultimodal":{"parts":[{"Text":"look"},{"ImageBase64":{"data":"iVBOR","media_type":"image/png"}}]}})"},
      {Message::user_multimodal({}), R"({"UserMultimodal":{"parts":[]}})",
       R"({"UserMultimodal":{"parts":[]}})"},
      {Message::assistant(std::nullopt), R"({"Assistant":{"content":null,"tool_calls":[]}})",
       R"({"Assistant":{"content":null,"tool_calls":[]}})"},
      {Message::assistant(""), R"({"Assistant":{"content":"","tool_calls":[]}})",
       R"({"Assistant":{"content":"","tool_calls":[]}})"},
      {Message::assistant("x", {{"c1", "f", "not json {"}, {"c2", "g", "{}"}}),
       R"({"Assistant":{"content":"x","tool_calls":[{"id":"c1","name":"f","arguments":"not json {"},{"id":"c2","name":"g","arguments":"{}"}]}})",
       R"({"Assistant":{"content":"x","tool_calls":[{"arguments":"not json {","id":"c1","name":"f"},{"arguments":"{}","id":"c2","name":"g"}]}})"},
      {Message::tool_result("c1", "ok"), R"({"ToolResult":{"tool_call_id":"c1","content":"ok"}})",
       R"({"ToolResult":{"content":"ok","tool_call_id":"c1"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.to_json_text(), c.text);
    EXPECT_EQ(c.message.to_json_value().dump(), c.value);
    // Both forms hold the same members and values.
    EXPECT_EQ(nlohmann::json::parse(c.text), c.message.to_json_value()) << c.text;
  }
}

// This overload appends to the caller's writer instead of returning a text. The messages add no
// separators themselves in the calls here, yet the array comes out with its comma, and the caller
// closes what it opened.
TEST(Message, WritesIntoTheEnclosingDocument) {
  util::JsonWriter out;
  out.begin_array();
  Message::user("a").to_json_text(out);
  Message::system("b").to_json_text(out);
  out.end_array();
  EXPECT_EQ(out.text(), R"([{"User":"a"},{"System":"b"}])");
}

TEST(TokenUsage, TextKeepsDeclaredOrderAndValueSortsTheCounters) {
  // The first counter is the largest u32 and must not turn negative or be rounded. The zero checks
  // that a counter without a count is still written.
  const TokenUsage usage{4294967295u, 2, 0, 1};
  util::JsonWriter out;
  write_token_usage(out, usage);
  EXPECT_EQ(
      out.text(),
      R"({"input_tokens":4294967295,"output_tokens":2,"cached_input_tokens":0,"cache_creation_tokens":1})");
  EXPECT_EQ(
      token_usage_to_json_value(usage).dump(),
      R"({"cache_creation_tokens":1,"cached_input_tokens":0,"input_tokens":4294967295,"output_tokens":2})");
}

}  // namespace
}  // namespace kavo::llm
