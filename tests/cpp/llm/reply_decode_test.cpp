// Decoding reply bodies of both wire formats, and the mapping of HTTP outcomes.
#include <gtest/gtest.h>

#include <chrono>

#include "llm/anthropic.hpp"
#include "llm/exchange.hpp"
#include "llm/openai.hpp"
#include "util/json/writer.hpp"

namespace kavo::llm {
namespace {

// "<Message JSON> <usage JSON>", or "error: <LlmError text>".
std::string shown(const ChatResult& result) {
  // The error has to be handled first, because reading the value of an expected that holds an
  // error is undefined.
  if (!result) return "error: " + result.error().message();
  util::JsonWriter usage;
  write_token_usage(usage, result->usage);
  // Message and usage are joined by one space, so a single string comparison covers both halves of
  // a decoded reply.
  return result->message.to_json_text() + " " + usage.text();
}

// One reply body and the text that shown() must give for it. The name becomes part of the test's
// name, so it may hold only letters, digits and underscores and must be unique within its suite.
// The body is a C string and therefore ends at its first zero byte.
struct DecodeCase {
  const char* name;
  const char* body;
  const char* shown;  // exact, or a prefix when it ends in "..."
};

// Compares exactly unless the expected text ends in three dots; these are cut off and the rest
// must be a prefix. For example "missing field `role`..." accepts whatever position follows the
// field name, so such a row does not depend on line and column.
void expect_shown(const ChatResult& result, std::string_view expected) {
  const std::string text = shown(result);
  if (expected.ends_with("...")) {
    EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - 3))) << text;
  } else {
    EXPECT_EQ(text, expected);
  }
}

// The usage expected when a successful reply carries no usage object: four zero counts, not an
// error.
constexpr const char* kZeroUsage =
    R"({"input_tokens":0,"output_tokens":0,"cached_input_tokens":0,"cache_creation_tokens":0})";

class OpenAiDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(OpenAiDecode, Reply) {
  expect_shown(decode_openai_reply(GetParam().body), GetParam().shown);
}

// Only the first choice is used, yet a malformed later one still fails the whole reply, and
// invalid UTF-8 is refused even under an ignored key. Role and tool call type may hold other
// strings, as "x" and "other" show. Counts must fit 32 unsigned bits: 4294967295 passes,
// 4294967296 does not. The missing model is reported at column 14 because the body is 14 bytes
// long and the lack shows only at its closing brace. In the last row the error about empty choices
// proves that the nested unknown value was skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAiDecode,
    testing::Values(
        DecodeCase{
            "text_and_usage",
            R"({"id":"x","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}],)"
            R"("usage":{"prompt_tokens":10,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":3}}})",
            R"({"Assistant":{"content":"hi","tool_calls":[]}} {"input_tokens":10,"output_tokens":2,)"
            R"("cached_input_tokens":3,"cache_creation_tokens":0})"},
        DecodeCase{
            "first_choice_only_tool_calls_in_order",
            R"({"model":"m","choices":[{"message":{"role":"x","content":null,"tool_calls":[)"
            R"({"id":"a","type":"other","function":{"name":"f","arguments":"{\"q\":1}"}},)"
            R"({"function":{"arguments":"oops","name":"g"},"type":"function","id":"b"}]}},)"
            R"({"message":{"role":"assistant","content":"second"}}],"usage":null})",
            R"({"Assistant":{"content":null,"tool_calls":[{"id":"a","name":"f","arguments":"{\"q\":1}"},)"
            R"({"id":"b","name":"g","arguments":"oops"}]}} )"
            R"({"input_tokens":0,"output_tokens":0,"cached_input_tokens":0,"cache_creation_tokens":0})"},
        DecodeCase{
            "details_without_cached_tokens",
            R"({"model":"m","choices":[{"message":{"role":"assistant","content":""}}],)"
            R"("usage":{"prompt_tokens":4294967295,"completion_tokens":0,"prompt_tokens_details":{}}})",
            R"({"Assistant":{"content":"","tool_calls":[]}} {"input_tokens":4294967295,"output_tokens":0,)"
            R"("cached_input_tokens":0,"cache_creation_tokens":0})"},
        DecodeCase{"empty_choices", R"({"model":"m","choices":[]})",
                   "error: serialization error: empty choices array"},
        DecodeCase{"missing_model", R"({"choices":[]})",
                   "error: serialization error: missing field `model` at line 1 column 14"},
        DecodeCase{"duplicate_key", R"({"model":"m","model":"m","choices":[]})",
                   "error: serialization error: duplicate field `model`..."},
        DecodeCase{
            "negative_count",
            R"({"model":"m","choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":1}})",
            "error: serialization error: invalid value: integer `-1`, expected u32..."},
        DecodeCase{
            "fractional_count",
            R"({"model":"m","choices":[],"usage":{"prompt_tokens":1.5,"completion_tokens":1}})",
            "error: serialization error: invalid type: floating point `1.5`, expected u32..."},
        DecodeCase{
            "count_too_large",
            R"({"model":"m","choices":[],"usage":{"prompt_tokens":4294967296,"completion_tokens":1}})",
            "error: serialization error: invalid value: integer `4294967296`, expected u32..."},
        DecodeCase{"malformed_later_choice",
                   R"({"model":"m","choices":[{"message":{"role":"a"}},{"message":{}}]})",
                   "error: serialization error: missing field `role`..."},
        DecodeCase{
            "arguments_as_object",
            R"({"model":"m","choices":[{"message":{"role":"a","tool_calls":[{"id":"a","type":"function",)"
            R"("function":{"name":"f","arguments":{}}}]}}]})",
            "error: serialization error: invalid type: map, expected a string..."},
        DecodeCase{"not_json", "<html>",
                   "error: serialization error: expected value at line 1 column 1"},
        DecodeCase{"trailing_text", R"({"model":"m","choices":[]} x)",
                   "error: serialization error: trailing characters..."},
        DecodeCase{"invalid_utf8_outside_decoded_strings",
                   "{\"model\":\"m\",\"junk\":\"\xff\",\"choices\":[]}",
                   "error: serialization error: reply body is not valid UTF-8"},
        DecodeCase{"deep_nesting_in_an_unknown_key",
                   R"({"model":"m","x":[[[[[[[[[[]]]]]]]]]],"choices":[]})",
                   "error: serialization error: empty choices array"}),
    [](const auto& info) { return std::string(info.param.name); });

// A decoder that recursed once per bracket without a limit could exhaust the stack here. A plain
// TEST does not use the fixture class of the same name; the parameterized cases run under the
// prefix "Cases/".
TEST(OpenAiDecode, DeepNestingIsAnErrorNotACrash) {
  const std::string deep = R"({"model":"m","choices":[{"message":{"role":"a","tool_calls":)" +
                           std::string(200000, '[') + std::string(200000, ']') + "}}]}";
  // Only the kind of error is checked: the nested arrays are also of the wrong type for a tool
  // call, so more than one complaint would be right.
  expect_shown(decode_openai_reply(deep), "error: serialization error: ...");
  // This body is already malformed at its second byte, since a key or a closing brace must follow
  // the first one.
  expect_shown(decode_openai_reply(std::string(200000, '{')), "error: serialization error: ...");
}

class AnthropicDecode : public testing::TestWithParam<DecodeCase> {};

// Text blocks are joined in order, "a" and "b" giving "ab". Without any text block the content is
// null, whereas a single empty text gives an empty string. Tool results are left out of the
// message but still checked, so one with a non-text content fails the reply.
TEST_P(AnthropicDecode, Reply) {
  expect_shown(decode_anthropic_reply(GetParam().body), GetParam().shown);
}

// Input tokens are the sum of plain, cache-read and cache-creation counts: 10 + 100 + 20 = 130,
// with the two cache counts also reported on their own. The sum stops at 4294967295 instead of
// wrapping round. Tool input may be any JSON value and is written back as JSON text with sorted
// keys, so a string input keeps its quotes inside arguments. Keys that belong to another block
// type are ignored whatever their value, but a repeated type key is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnthropicDecode,
    testing::Values(
        DecodeCase{
            "texts_joined_tool_use_and_cache_usage",
            R"({"id":"x","model":"m","content":[{"type":"text","text":"a"},)"
            R"({"input":{"z":1,"a":[true,null,1.5,-2]},"name":"f","id":"t","type":"tool_use"},)"
            R"({"text":"b","type":"text"},{"type":"tool_result","tool_use_id":"u","content":"dropped"}],)"
            R"("usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,)"
            R"("cache_creation_input_tokens":20}})",
            R"({"Assistant":{"content":"ab","tool_calls":[{"id":"t","name":"f","arguments":)"
            R"("{\"a\":[true,null,1.5,-2],\"z\":1}"}]}} {"input_tokens":130,"output_tokens":5,)"
            R"("cached_input_tokens":100,"cache_creation_tokens":20})"},
        DecodeCase{
            "only_tool_use_has_no_content",
            R"({"model":"m","content":[{"type":"tool_use","id":"t","name":"f","input":"text"}],)"
            R"("usage":{"input_tokens":1,"output_tokens":2}})",
            R"({"Assistant":{"content":null,"tool_calls":[{"id":"t","name":"f","arguments":"\"text\""}]}} )"
            R"({"input_tokens":1,"output_tokens":2,"cached_input_tokens":0,"cache_creation_tokens":0})"},
        DecodeCase{
            "single_empty_text_is_present",
            R"({"model":"m","content":[{"type":"text","text":""}],"usage":{"input_tokens":0,"output_tokens":0}})",
            R"({"Assistant":{"content":"","tool_calls":[]}} )"
            R"({"input_tokens":0,"output_tokens":0,"cached_input_tokens":0,"cache_creation_tokens":0})"},
        DecodeCase{
            "unknown_keys_of_other_variants_are_ignored",
            R"({"model":"m","content":[{"type":"text","text":"x","content":[1],"input":5,"id":null}],)"
            R"("usage":{"input_tokens":0,"output_tokens":0}})",
            R"({"Assistant":{"content":"x","tool_calls":[]}} )"
            R"({"input_tokens":0,"output_tokens":0,"cached_input_tokens":0,"cache_creation_tokens":0})"},
        DecodeCase{
            "input_sum_saturates",
            R"({"model":"m","content":[],"usage":{"input_tokens":4294967295,"output_tokens":0,)"
            R"("cache_read_input_tokens":4294967295}})",
            R"({"Assistant":{"content":null,"tool_calls":[]}} {"input_tokens":4294967295,"output_tokens":0,)"
            R"("cached_input_tokens":4294967295,"cache_creation_tokens":0})"},
        DecodeCase{"missing_usage", R"({"model":"m","content":[]})",
                   "error: serialization error: missing field `usage`..."},
        DecodeCase{"missing_model",
                   R"({"content":[],"usage":{"input_tokens":0,"output_tokens":0}})",
                   "error: serialization error: missing field `model`..."},
        DecodeCase{
            "unknown_block_type",
            R"({"model":"m","content":[{"type":"image"}],"usage":{"input_tokens":0,"output_tokens":0}})",
            "error: serialization error: unknown variant `image`, expected one of `text`, "
            "`tool_use`, `tool_result`..."},
        DecodeCase{
            "block_without_type",
            R"({"model":"m","content":[{"text":"x"}],"usage":{"input_tokens":0,"output_tokens":0}})",
            "error: serialization error: missing field `type`..."},
        DecodeCase{"duplicate_type",
                   R"({"model":"m","content":[{"type":"text","type":"text","text":"x"}],)"
                   R"("usage":{"input_tokens":0,"output_tokens":0}})",
                   "error: serialization error: duplicate field `type`..."},
        DecodeCase{
            "tool_result_with_non_text_content",
            R"({"model":"m","content":[{"type":"tool_result","tool_use_id":"u","content":[1]}],)"
            R"("usage":{"input_tokens":0,"output_tokens":0}})",
            "error: serialization error: invalid type: sequence, expected a string..."},
        DecodeCase{
            "tool_use_without_input",
            R"({"model":"m","content":[{"type":"tool_use","id":"t","name":"f"}],"usage":{"input_tokens":0,"output_tokens":0}})",
            "error: serialization error: missing field `input`..."},
        DecodeCase{"negative_count",
                   R"({"model":"m","content":[],"usage":{"input_tokens":0,"output_tokens":-5}})",
                   "error: serialization error: invalid value: integer `-5`, expected u32..."}),
    [](const auto& info) { return std::string(info.param.name); });

// Tool input accepts any JSON value, so nested arrays are no type error here and only the depth
// can stop the decoder. That is why this test can name the recursion limit, unlike the one for the
// other format.
TEST(AnthropicDecode, DeepToolInputIsAnErrorNotACrash) {
  const std::string deep =
      R"({"model":"m","content":[{"type":"tool_use","id":"t","name":"f","input":)" +
      std::string(200000, '[') + std::string(200000, ']') +
      R"(}],"usage":{"input_tokens":0,"output_tokens":0}})";
  expect_shown(decode_anthropic_reply(deep),
               "error: serialization error: recursion limit exceeded...");
}

// Shapes that once made the reader copy its last decoded string per block. Whether the
// decode stays linear is measured by bench_llm_wire (BM_AnthropicDecode, a long text
// followed by many blocks); here only the result counts.
TEST(AnthropicDecode, HostileShapesDecodeWhole) {
  const auto repeated = [](std::string_view piece, std::size_t times) {
    std::string out;
    // Reserving the final size builds the large bodies without repeated reallocation.
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Each piece is three bytes in the body, a letter, a backslash and an n, and decodes to two, so
  // 400,000 pieces give 800,000 bytes. The escapes also mean that the decoded text is not simply a
  // stretch of the body.
  const std::string escaped_text = repeated("a\\n", 400'000);  // 800 KB once decoded
  // Begins with the bracket that closes the content array, so it must be appended straight after
  // the last block.
  const std::string usage = R"(],"usage":{"input_tokens":1,"output_tokens":2}})";
  // Each body opens with the long text block, and every repeated piece brings its own leading
  // comma, which keeps the array well formed.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"many_blocks_after_a_long_escaped_text",
       R"({"model":"m","content":[{"type":"text","text":")" + escaped_text + "\"}" +
           repeated(R"(,{"type":"text","text":""})", 10'000) + usage},
      {"many_tool_uses_after_a_long_escaped_text",
       R"({"model":"m","content":[{"type":"text","text":")" + escaped_text + "\"}" +
           repeated(R"(,{"type":"tool_use","id":"t","name":"f","input":{}})", 10'000) + usage},
  };
  for (const auto& c : cases) {
    const auto result = decode_anthropic_reply(c.body);
    // ASSERT rather than EXPECT, because the next lines read the value; a failure ends the test
    // and skips the remaining case.
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    // Both bodies give the same size: the empty texts add nothing when joined, and the tool uses
    // do not count as content.
    EXPECT_EQ(result->message.get_if<Message::Assistant>()->content->size(), 800'000u) << c.name;
    // The usage stands after all the blocks, so the right count shows that the decoder reached the
    // end of the body.
    EXPECT_EQ(result->usage.output_tokens, 2u) << c.name;
  }
}

// With no response at all the result is an HTTP error. A status outside 200 to 299 gives an API
// error with the body as its text, and only a status within that range leads to decoding; 199, 299
// and 302 test the limits. Invalid UTF-8 in an error body becomes the replacement character, so
// the byte ff turns into ef bf bd.
TEST(ReplyMapping, StatusAndBodyDecideTheError) {
  using util::HttpError;
  using util::HttpResponse;
  // The mapping takes the decoder as an argument; one wire format is enough here, as the rows are
  // about status and body.
  const auto decode = &decode_openai_reply;
  const struct {
    // Failure can sit at two levels: the outer expected says whether a response came, and the body
    // inside it may itself be an error. An unreadable body counts as empty under status 404 but
    // becomes a serialization error under 200, where the body was needed.
    std::expected<HttpResponse, HttpError> reply;
    // A std::string, not a C string as in DecodeCase, because the last row is put together at run
    // time from the message and the zero usage.
    std::string shown;
  } cases[] = {
      {std::unexpected(HttpError(HttpError::Kind::Transport, "Connection refused")),
       "error: HTTP request failed: Connection refused"},
      {HttpResponse{500, R"({"error":"x"})"}, R"(error: API error (status 500): {"error":"x"})"},
      {HttpResponse{404, std::unexpected(std::string("connection closed"))},
       "error: API error (status 404): "},
      {HttpResponse{302, ""}, "error: API error (status 302): "},
      {HttpResponse{199, "x"}, "error: API error (status 199): x"},
      {HttpResponse{429,
                    "a\xff"
                    "b"},
       "error: API error (status 429): a\xef\xbf\xbd"
       "b"},
      {HttpResponse{200, std::unexpected(std::string("error reading the reply body: cut"))},
       "error: serialization error: error reading the reply body: cut"},
      {HttpResponse{299,
                    R"({"model":"m","choices":[{"message":{"role":"assistant","content":"ok"}}]})"},
       std::string(R"({"Assistant":{"content":"ok","tool_calls":[]}} )") + kZeroUsage},
  };
  // None of these texts ends in three dots, so every row is compared exactly.
  for (const auto& c : cases) expect_shown(map_reply(c.reply, decode), c.shown);
}

}  // namespace
}  // namespace kavo::llm
