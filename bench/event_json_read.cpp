// Reading event JSON: our typed reader (parse_event_json) against nlohmann::json's
// DOM parse of the same texts, and against simdjson's on-demand walk of them that
// materialises every string, which is the natural limit for a reader that builds
// records. Ours checks every field's type and range besides.
#include <benchmark/benchmark.h>
#if KAVO_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "events/event.hpp"
#include "events/event_json_read.hpp"

namespace {

using namespace kavo;

// The longest mix of the three: the reply has quotes, tabs and newlines to unescape, and each
// call's arguments are JSON inside a JSON string, so their quotes are escaped too.
std::string llm_call_text() {
  std::vector<llm::ToolCallInfo> calls;
  for (int i = 0; i < 24; ++i) {
    calls.push_back({"call_" + std::to_string(i), "read_file",
                     R"({"path":"src/module_)" + std::to_string(i) + R"(.py","limit":200})"});
  }
  std::string content;
  for (int i = 0; i < 40; ++i)
    content +=
        "Line " + std::to_string(i) + " of the model's reasoning, with \"quotes\" and a tab\t.\n";
  // content is passed as a copy because substr reads it again in the same list; calls is not used
  // afterwards and can be moved.
  events::Event e = events::Event::create(
      "pipeline-main-5b0c2a9e-3f4d-4d8e-9a61-0f1e2d3c4b5a:step:research",
      events::LlmCallCompleted{llm::Message::assistant(content, std::move(calls)), true,
                               llm::TokenUsage{182734, 2311, 150000, 0}, content.substr(0, 200)},
      "engine");
  e.with_correlation(util::Uuid::new_v4()).with_causation(util::Uuid::new_v4());
  return e.to_json_text();
}

// The result is 3,290 characters, 10 lines of 54 and 50 of 55, where just the 60 newlines need
// escaping, so long plain runs dominate the string.
std::string tool_call_text() {
  std::string result;
  for (int i = 0; i < 60; ++i)
    result += "-rw-r--r-- 1 user group  4096 Dec 14 12:00 file_" + std::to_string(i) + ".txt\n";
  events::Event e = events::Event::create(
      "pipeline-main-5b0c2a9e-3f4d-4d8e-9a61-0f1e2d3c4b5a:step:list",
      events::ToolCallCompleted{"call_7", result, result.substr(0, 120), false, 42, false},
      "engine");
  e.with_correlation(util::Uuid::new_v4());
  return e.to_json_text();
}

// The payload is a single flag, so the time goes mostly to the fields that surround it.
std::string workflow_text() {
  events::Event e = events::Event::create("pipeline-main-5b0c2a9e-3f4d-4d8e-9a61-0f1e2d3c4b5a",
                                          events::WorkflowCompleted{true}, "engine");
  e.with_correlation(util::Uuid::new_v4());
  return e.to_json_text();
}

// Built once, because the ids are random: the readers must be given the very same bytes. The
// positions are the benchmark arguments, so a fourth text also needs a wider DenseRange at each
// registration.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = {llm_call_text(), tool_call_text(), workflow_text()};
  return all;
}

// Called after the loop, when the iteration count is final: 1,000 passes over a 4,000-byte text
// count as 4,000,000 bytes.
void set_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_ParseEventJson(benchmark::State& state) {
  const std::string& text = texts()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    auto event = events::parse_event_json(text);
    if (!event) state.SkipWithError(event.error().display().c_str());
    benchmark::DoNotOptimize(event);
  }
  set_bytes(state, text);
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = texts()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  set_bytes(state, text);
}

// 0: LLM call with a long reply and 24 tool calls; 1: tool call with a long result;
// 2: small workflow event.
BENCHMARK(BM_ParseEventJson)->DenseRange(0, 2);
BENCHMARK(BM_NlohmannParse)->DenseRange(0, 2);

#if KAVO_HAVE_SIMDJSON
// Every key and string value copied out, every number read: what building a
// record from the text needs at the least. Returns false on any error.
bool walk(simdjson::ondemand::value value, std::size_t& strings) {
  using simdjson::ondemand::json_type;
  json_type type;
  // get() returns an error code and fills its argument, so a true condition here and below means
  // failure.
  if (value.type().get(type)) return false;
  switch (type) {
    case json_type::object: {
      simdjson::ondemand::object object;
      if (value.get_object().get(object)) return false;
      for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key)) return false;
        // The view points at memory the string does not own; the copy stands for the one a record
        // would keep. The running total gives the copies a visible use: {"id":"ab","n":[1,true]}
        // adds 2 + 2 + 1 = 5.
        std::string owned_key(key);
        strings += owned_key.size();
        // The iterator would skip an unread value more cheaply, so nested values are walked to
        // have their cost counted.
        if (!walk(field.value(), strings)) return false;
      }
      return true;
    }
    case json_type::array: {
      simdjson::ondemand::array array;
      if (value.get_array().get(array)) return false;
      for (auto element : array) {
        simdjson::ondemand::value inner;
        // The element may carry an error instead of a value; testing get first keeps walk from
        // receiving an unset inner.
        if (element.get(inner) || !walk(inner, strings)) return false;
      }
      return true;
    }
    case json_type::string: {
      std::string_view text;
      if (value.get_string().get(text)) return false;
      std::string owned(text);
      strings += owned.size();
      return true;
    }
    case json_type::number: {
      simdjson::ondemand::number number;
      // The number is parsed and dropped; no error means success, hence the negation.
      return !value.get_number().get(number);
    }
    case json_type::boolean: {
      bool flag;
      return !value.get_bool().get(flag);
    }
    case json_type::null:
      return value.is_null();
  }
  // Reached for a type that matches none of the cases, which counts as a failure.
  return false;
}

void BM_SimdjsonOnDemand(benchmark::State& state) {
  const std::string& text = texts()[static_cast<std::size_t>(state.range(0))];
  // simdjson may read past the end of its input, so it needs a copy with spare bytes. Copy and
  // parser are made outside the loop: the copying is not timed, and the parser's buffers are
  // reused between passes.
  const simdjson::padded_string padded(text);
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    std::size_t strings = 0;
    simdjson::ondemand::document doc;
    simdjson::ondemand::value root;
    // An on-demand document is read forward once, so each pass iterates afresh. The steps run left
    // to right and the first failure stops the rest, so walk never sees an unset root.
    if (parser.iterate(padded).get(doc) || doc.get_value().get(root) || !walk(root, strings)) {
      state.SkipWithError("simdjson walk failed");
      break;
    }
    benchmark::DoNotOptimize(strings);
  }
  set_bytes(state, text);
}
BENCHMARK(BM_SimdjsonOnDemand)->DenseRange(0, 2);
#endif

}  // namespace

BENCHMARK_MAIN();
