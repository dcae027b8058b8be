// The exact request bodies of both wire formats.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"

namespace kavo::llm {
namespace {

// The schema is parsed from text with the keys type, properties, required. nlohmann::json keeps
// object keys sorted by default, so the expected bodies below show it as properties, required,
// type.
ToolDefinition weather_tool() {
  return {"get_weather", "Weather for a city",
          nlohmann::json::parse(
              R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})")};
}

// One conversation rendered by both suites, so the two formats can be compared message by message.
// The image part appears in neither expected body: the texts around it are joined by a newline,
// giving "a\nb". The second call's arguments are deliberately not JSON: the OpenAI body carries
// them as an escaped string, while the Anthropic body needs a JSON value and gets an empty object.
ChatRequest conversation() {
  ChatRequest request;
  request.messages = {
      Message::system("be brief"),
      Message::user("hi"),
      Message::user_multimodal({ContentPart::text("a"),
                                ContentPart::image_base64("image/png", "AAAA"),
                                ContentPart::text("b")}),
      Message::assistant(std::nullopt, {{"c1", "get_weather", R"({"city":"Oslo"})"},
                                        {"c2", "get_weather", "not json"}}),
      Message::tool_result("c1", "rain"),
      Message::tool_result("c2", "snow"),
      Message::assistant("done"),
  };
  return request;
}

// One row of either suite. The name becomes the suffix of the test's name, so it must be unique
// within its suite and hold only letters, digits and underscores.
struct BodyCase {
  const char* name;
  const char* model;
  ChatRequest request;
  const char* body;
};

class OpenAiBody : public testing::TestWithParam<BodyCase> {};

TEST_P(OpenAiBody, IsWrittenExactly) {
  // The whole text is compared, so field order, escaping and the absence of optional fields count
  // as much as the values.
  EXPECT_EQ(openai_request_body(GetParam().model, GetParam().request), GetParam().body);
}

// Works on its own copy of the request. The temperature and limit are overwritten even with
// nullopt, which clears them; the tools are left as they were unless asked for.
ChatRequest with(ChatRequest request, std::optional<float> temperature,
                 std::optional<std::uint32_t> max_tokens, bool tools = false) {
  request.temperature = temperature;
  request.max_tokens = max_tokens;
  if (tools) request.tools = {weather_tool()};
  return request;
}

// The empty braces leave the other fields unset, so whatever else a body shows comes from the
// writer's own defaults.
ChatRequest only(std::vector<Message> messages) {
  return ChatRequest{std::move(messages), {}, {}, {}};
}

// An unset field is left out: an assistant message without content has no content key, while empty
// content is written as "". Reasoning models lose their temperature and get max_completion_tokens
// instead of max_tokens. The float 0.3f must appear as 0.3, not as its widened double
// 0.30000001192092896, and infinity becomes null. The invalid byte ff turns into the replacement
// character, bytes ef bf bd. Its literals are split before the "b" because a hex escape would
// otherwise take that letter as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAiBody,
    testing::Values(
        BodyCase{
            "conversation", "gpt-4o", conversation(),
            R"({"model":"gpt-4o","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"},)"
            R"({"role":"user","content":"a\nb"},{"role":"assistant","tool_calls":[{"id":"c1","type":"function",)"
            R"("function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}},{"id":"c2","type":"function",)"
            R"("function":{"name":"get_weather","arguments":"not json"}}]},{"role":"tool","content":"rain",)"
            R"("tool_call_id":"c1"},{"role":"tool","content":"snow","tool_call_id":"c2"},)"
            R"({"role":"assistant","content":"done"}]})"},
        BodyCase{"empty", "m", ChatRequest{}, R"({"model":"m","messages":[]})"},
        BodyCase{
            "plain_model_sampling", "gpt-4o", with(only({Message::user("x")}), 0.3f, 1024, true),
            R"({"model":"gpt-4o","messages":[{"role":"user","content":"x"}],"tools":[{"type":"function",)"
            R"("function":{"name":"get_weather","description":"Weather for a city","parameters":)"
            R"({"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}}}],)"
            R"("temperature":0.3,"max_tokens":1024})"},
        BodyCase{"reasoning_model", "GPT-5-mini", with(only({}), 0.7f, 4096),
                 R"({"model":"GPT-5-mini","messages":[],"max_completion_tokens":4096})"},
        BodyCase{"reasoning_model_without_limit", "O3-mini", with(only({}), 0.7f, std::nullopt),
                 R"({"model":"O3-mini","messages":[]})"},
        BodyCase{"one_letter_model", "o", with(only({}), 1.0f, 5),
                 R"({"model":"o","messages":[],"temperature":1.0,"max_tokens":5})"},
        BodyCase{"not_finite_temperature", "m",
                 with(only({}), std::numeric_limits<float>::infinity(), {}),
                 R"({"model":"m","messages":[],"temperature":null})"},
        BodyCase{
            "images_only_and_empty_assistant", "m",
            only({Message::user_multimodal({ContentPart::image_base64("image/png", "AAAA")}),
                  Message::assistant(""), Message::assistant(std::nullopt)}),
            R"({"model":"m","messages":[{"role":"user","content":""},{"role":"assistant","content":""},)"
            R"({"role":"assistant"}]})"},
        BodyCase{"invalid_utf8_is_replaced", "m",
                 only({Message::user("a\xff"
                                     "b")}),
                 "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"a\xef\xbf\xbd"
                 "b\"}]}"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rule chooses between the two ways of writing the limit and temperature in the OpenAI body,
// so a wrong answer here changes the request's fields.
TEST(ReasoningModelRule, IsAPrefixTestOnTheLowerCasedName) {
  // "O3-mini" and "GPT-5-mini" match only after lower-casing, and "gpt-5.1-codex" shows that
  // whatever follows the prefix is ignored.
  for (const char* model : {"o1", "o1-mini", "o3", "O3-mini", "gpt-5", "GPT-5-mini",
                            "gpt-5.1-codex", "gpt-4.5-preview"})
    EXPECT_TRUE(is_reasoning_model(model)) << model;
  // Near misses: "o" is too short for a prefix, "xo1" has one but not at its start, and "gpt-4.1"
  // must stay apart from the accepted "gpt-4.5-preview". "o4-mini" is not matched either, so the
  // rule is not simply an o followed by a digit.
  for (const char* model : {"o", "o4-mini", "gpt-4o", "gpt-4.1", "gpt-4", "", "llama3", "xo1"})
    EXPECT_FALSE(is_reasoning_model(model)) << model;
}

// A fixture of its own lets this suite be instantiated with different rows while sharing the row
// type.
class AnthropicBody : public testing::TestWithParam<BodyCase> {};

TEST_P(AnthropicBody, IsWrittenExactly) {
  EXPECT_EQ(anthropic_request_body(GetParam().model, GetParam().request), GetParam().body);
}

// Here max_tokens is written even when unset, as 4096, and the model's name changes nothing.
// System texts leave the message list and are joined by a blank line; an empty one still counts,
// so "memory" is followed by "\n\n", and a lone empty one gives "system":"" rather than no field.
// Tool arguments are parsed and written again: spaces go and {"b":2,"a":1} becomes {"a":1,"b":2}.
// Text after a complete value, as in "{} trailing", makes the whole argument unreadable and yields
// {}.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnthropicBody,
    testing::Values(
        BodyCase{
            "conversation", "claude", conversation(),
            R"({"model":"claude","max_tokens":4096,"system":"be brief","messages":[{"role":"user","content":"hi"},)"
            R"({"role":"user","content":"a\nb"},{"role":"assistant","content":[{"type":"tool_use","id":"c1",)"
            R"("name":"get_weather","input":{"city":"Oslo"}},{"type":"tool_use","id":"c2","name":"get_weather",)"
            R"("input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"rain"}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":"snow"}]},)"
            R"({"role":"assistant","content":[{"type":"text","text":"done"}]}]})"},
        BodyCase{"empty", "m", ChatRequest{}, R"({"model":"m","max_tokens":4096,"messages":[]})"},
        BodyCase{"every_system_text_joined_in_order", "m",
                 only({Message::system("agent prompt"), Message::user("u"),
                       Message::system("memory"), Message::system("")}),
                 R"({"model":"m","max_tokens":4096,"system":"agent prompt\n\nmemory\n\n",)"
                 R"("messages":[{"role":"user","content":"u"}]})"},
        BodyCase{"lone_empty_system", "m", only({Message::system("")}),
                 R"({"model":"m","max_tokens":4096,"system":"","messages":[]})"},
        BodyCase{
            "tools_temperature_limit", "m", with(only({}), 0.3f, 1024, true),
            R"({"model":"m","max_tokens":1024,"messages":[],"tools":[{"name":"get_weather",)"
            R"("description":"Weather for a city","input_schema":{"properties":{"city":{"type":"string"}},)"
            R"("required":["city"],"type":"object"}}],"temperature":0.3})"},
        BodyCase{"reasoning_names_mean_nothing_here", "o3-mini", with(only({}), 0.5f, std::nullopt),
                 R"({"model":"o3-mini","max_tokens":4096,"messages":[],"temperature":0.5})"},
        BodyCase{
            "assistant_blocks", "m",
            only({Message::assistant("", {{"t", "f", R"( [1, {"b":2,"a":1}] )"}}),
                  Message::assistant(std::nullopt),
                  Message::assistant("x", {{"u", "g", "{} trailing"}})}),
            R"({"model":"m","max_tokens":4096,"messages":[{"role":"assistant","content":[{"type":"text","text":""},)"
            R"({"type":"tool_use","id":"t","name":"f","input":[1,{"a":1,"b":2}]}]},)"
            R"({"role":"assistant","content":[]},{"role":"assistant","content":[{"type":"text","text":"x"},)"
            R"({"type":"tool_use","id":"u","name":"g","input":{}}]}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The brackets balance, so this is well-formed JSON of 200000 characters; it is the depth of
// 100000 that must lead to the same empty object as unreadable arguments, without exhausting the
// stack.
TEST(AnthropicBody, TooDeepArgumentsBecomeAnEmptyObject) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto body =
      anthropic_request_body("m", only({Message::assistant(std::nullopt, {{"t", "f", deep}})}));
  EXPECT_NE(body.find(R"("input":{})"), std::string::npos);
}

}  // namespace
}  // namespace kavo::llm

namespace kavo::llm {
namespace {

// The parser rejects invalid UTF-8, so the byte has to be replaced before parsing; otherwise the
// arguments would count as unreadable and the key k would be lost to an empty object.
TEST(AnthropicBody, ArgumentsWithInvalidUtf8AreReadRepaired) {
  const auto body = anthropic_request_body(
      "m", ChatRequest{{Message::assistant(std::nullopt, {{"v", "h", "{\"k\":\"a\xff\"}"}})}, {}, {}, {}});
  EXPECT_NE(body.find("\"input\":{\"k\":\"a\xef\xbf\xbd\"}"), std::string::npos) << body;
}

}  // namespace
}  // namespace kavo::llm
