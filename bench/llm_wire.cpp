// The providers' wire work against nlohmann's plain dump and parse of the same
// documents: building the request body of a 600 000-character conversation, and
// decoding a 1 MB reply of each format.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"

namespace {

using kavo::llm::ChatRequest;
using kavo::llm::Message;

// Text with some quoting and a line feed now and then, as conversations have.
std::string filler(std::size_t length, char seed) {
  std::string text;
  text.reserve(length);
  // Each pass appends exactly one character, so i equals text.size() and the result has exactly
  // the requested length. The letter index is computed in size_t, so even a negative seed wraps
  // and still gives 0 to 25; seed 's' (115) starts the text at 'l', as 115 % 26 is 11.
  for (std::size_t i = 0; text.size() < length; ++i) {
    // Line feeds fall at 96, 193 and so on, quotes at 210, 421 and so on. Where both tests hold,
    // first at 20466, the line feed wins.
    if (i % 97 == 96)
      text += "\n";
    else if (i % 211 == 210)
      text += "\"";
    else
      text.push_back(static_cast<char>('a' + (i + seed) % 26));
  }
  return text;
}

ChatRequest long_conversation() {
  ChatRequest request;
  request.messages.push_back(Message::system(filler(4000, 's')));
  std::size_t total = 4000;
  // A turn adds 1500 + 500 + 2000 = 4000 characters to the 4000 of the system message, so the
  // total reaches 600000 after 149 turns, which makes 448 messages. The short arguments of the
  // tool calls are not counted. Anyone who changes a length below must change the step of total
  // with it.
  for (int turn = 0; total < 600000; ++turn) {
    request.messages.push_back(Message::user(filler(1500, static_cast<char>(turn))));
    request.messages.push_back(Message::assistant(
        filler(500, static_cast<char>(turn + 1)),
        {{"call_" + std::to_string(turn), "read_file", R"({"path":"src/main.cpp","limit":200})"}}));
    // Carries the id of the call in the assistant message just before it, so turn 0 pairs "call_0"
    // with "call_0".
    request.messages.push_back(
        Message::tool_result("call_" + std::to_string(turn), filler(2000, 't')));
    total += 4000;
  }
  request.tools.push_back(
      {"read_file", "Reads a file",
       nlohmann::json::parse(R"({"type":"object","properties":{"path":{"type":"string"},)"
                             R"("limit":{"type":"integer"}},"required":["path"]})")});
  request.temperature = 0.3f;
  request.max_tokens = 4096;
  return request;
}

void BM_OpenAiBody(benchmark::State& state) {
  // Built before the loop, so only turning the request into body text is timed.
  const auto request = long_conversation();
  for (auto _ : state) benchmark::DoNotOptimize(kavo::llm::openai_request_body("gpt-4o", request));
}

void BM_AnthropicBody(benchmark::State& state) {
  const auto request = long_conversation();
  for (auto _ : state)
    benchmark::DoNotOptimize(kavo::llm::anthropic_request_body("claude", request));
}

// The limit: dumping the finished document, which already holds every text.
void BM_NlohmannDumpOfOpenAiBody(benchmark::State& state) {
  // Parsing our own body gives a document with the same content, so both sides write the same
  // fields. nlohmann::json sorts object keys, so the order of the keys may differ from that of our
  // body.
  const auto document =
      nlohmann::json::parse(kavo::llm::openai_request_body("gpt-4o", long_conversation()));
  for (auto _ : state) benchmark::DoNotOptimize(document.dump());
}

void BM_NlohmannDumpOfAnthropicBody(benchmark::State& state) {
  const auto document =
      nlohmann::json::parse(kavo::llm::anthropic_request_body("claude", long_conversation()));
  for (auto _ : state) benchmark::DoNotOptimize(document.dump());
}

// A reply of about 1 MB: a long text and many tool calls.
nlohmann::json openai_reply() {
  nlohmann::json calls = nlohmann::json::array();
  // Here arguments is a string that holds JSON-like text, so dump() escapes the quotes in it and a
  // decoder has to undo that for each of the 1000 calls.
  for (int i = 0; i < 1000; ++i)
    calls.push_back(
        {{"id", "call_" + std::to_string(i)},
         {"type", "function"},
         {"function",
          {{"name", "write_file"},
           {"arguments", R"({"path":"a.txt","content":")" + filler(300, 'c') + "\"}"}}}});
  // The extra pair of braces around index and message makes choices an array of one object;
  // without it choices would become a plain object.
  return {{"id", "chatcmpl-1"},
          {"model", "gpt-4o"},
          {"choices",
           {{{"index", 0},
             {"message",
              {{"role", "assistant"}, {"content", filler(500000, 'r')}, {"tool_calls", calls}}}}}},
          {"usage",
           {{"prompt_tokens", 123456},
            {"completion_tokens", 4567},
            {"prompt_tokens_details", {{"cached_tokens", 100}}}}}};
}

nlohmann::json anthropic_reply() {
  nlohmann::json content = nlohmann::json::array();
  // content is already an array, so the braced list is appended to it as one object. The tool
  // calls follow it in the same array, 1001 blocks in all.
  content.push_back({{"type", "text"}, {"text", filler(500000, 'r')}});
  // Unlike the arguments in openai_reply, input is a nested object, so its members are escaped
  // once and belong to the reply's own JSON tree.
  for (int i = 0; i < 1000; ++i)
    content.push_back(
        {{"type", "tool_use"},
         {"id", "toolu_" + std::to_string(i)},
         {"name", "write_file"},
         {"input", {{"path", "a.txt"}, {"content", filler(300, 'c')}, {"mode", 420}}}});
  return {
      {"id", "msg_1"},
      {"type", "message"},
      {"model", "claude"},
      {"content", content},
      {"usage", {{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 100}}}};
}

void BM_OpenAiDecode(benchmark::State& state) {
  // Serialised once; each iteration then decodes the same bytes.
  const std::string body = openai_reply().dump();
  for (auto _ : state) {
    auto reply = kavo::llm::decode_openai_reply(body);
    if (!reply) state.SkipWithError(reply.error().message().c_str());
    benchmark::DoNotOptimize(reply);
  }
  // The library expects the total over all iterations, not the size of one reply. The nlohmann
  // parse of this format reports the same way on an equal body, so the two rates can be compared
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_AnthropicDecode(benchmark::State& state) {
  const std::string body = anthropic_reply().dump();
  for (auto _ : state) {
    auto reply = kavo::llm::decode_anthropic_reply(body);
    if (!reply) state.SkipWithError(reply.error().message().c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The baseline stops at the generic JSON tree and takes no fields out of it. openai_reply() has no
// random part, so this body equals the one in BM_OpenAiDecode.
void BM_NlohmannParseOfOpenAiReply(benchmark::State& state) {
  const std::string body = openai_reply().dump();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_NlohmannParseOfAnthropicReply(benchmark::State& state) {
  const std::string body = anthropic_reply().dump();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

}  // namespace

// Benchmarks run in the order they are registered, so each of ours is followed in the report by
// its nlohmann counterpart.
BENCHMARK(BM_OpenAiBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannDumpOfOpenAiBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnthropicBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannDumpOfAnthropicBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAiDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParseOfOpenAiReply)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnthropicDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParseOfAnthropicReply)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
