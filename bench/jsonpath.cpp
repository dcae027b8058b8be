// JSONPath extraction against hand-written lookups that give the same texts:
// extract_json_value of $.message.from.username on a 1 KB update, and the
// texts of $.result[*] over 100 items.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "connectors/util.hpp"
#include "util/json/value_read.hpp"
#include "util/json/value_text.hpp"

namespace {

using nlohmann::json;

// The document is parsed on the first call and kept in a static, so both username benchmarks read
// the very same object by reference.
const json& update() {
  static const json document = [] {
    std::string text = R"({"update_id": 912873465, "message": {"message_id": 4711,
      "from": {"id": 123456789, "is_bot": false, "first_name": "Ada", "last_name": "Lovelace",
               "username": "ada_l", "language_code": "en"},
      "chat": {"id": 123456789, "first_name": "Ada", "last_name": "Lovelace",
               "username": "ada_l", "type": "private"},
      "date": 1735689600, "text": ")";
    // The 700 filler characters bring the update to about 1 KB; 'x' needs no escaping, so it can
    // be spliced straight into the JSON text.
    text += std::string(700, 'x');
    text += R"(", "entities": [{"offset": 0, "length": 6, "type": "bot_command"}]}})";
    auto parsed = kavo::util::read_json_document(text);
    if (!parsed) std::abort();
    return *parsed;
  }();
  return document;
}

const json& poll_response() {
  static const json document = [] {
    json items = json::array();
    for (int i = 0; i < 100; ++i) {
      // Pairs whose first element is a string make an object, so i = 0 gives {"id":0,"title":"item
      // 0","done":true}, and done alternates from item to item.
      items.push_back({{"id", i}, {"title", "item " + std::to_string(i)}, {"done", i % 2 == 0}});
    }
    return json{{"ok", true}, {"result", items}};
  }();
  return document;
}

void BM_ExtractUsername(benchmark::State& state) {
  // Compiled once before the loop, so the timing covers evaluating the path and not compiling it.
  auto path = kavo::connectors::compile_jsonpath("$.message.from.username", "extract.user");
  if (!path) std::abort();
  for (auto _ : state) {
    auto text = kavo::connectors::extract_json_value(**path, update(), "extract.user");
    if (!text) std::abort();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ExtractUsername);

void BM_HandWrittenUsername(benchmark::State& state) {
  for (auto _ : state) {
    const json& doc = update();
    auto message = doc.find("message");
    // find returns end() for a missing key, which must not be dereferenced, so each level is
    // checked before the next lookup goes through it.
    if (message == doc.end()) std::abort();
    auto from = message->find("from");
    if (from == message->end()) std::abort();
    auto username = from->find("username");
    // The type test has to come before get_ref, which throws when the value is not a string.
    if (username == from->end() || !username->is_string()) std::abort();
    // get_ref only hands out a reference; the copy into an owned string is part of the timed work.
    std::string text = username->get_ref<const std::string&>();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_HandWrittenUsername);

void BM_ResultItemsTexts(benchmark::State& state) {
  auto path = kavo::connectors::compile_jsonpath("$.result[*]", "extract.items");
  if (!path) std::abort();
  for (auto _ : state) {
    std::size_t bytes = 0;
    // evaluate yields pointers to nodes, not values; poll_response() returns a static, so the
    // document outlives the loop.
    for (const json* node : (*path)->evaluate(poll_response())) {
      bytes += kavo::connectors::json_value_text(*node)->size();
    }
    // Summing the sizes gives every text a use, and handing over the sum keeps the compiler from
    // dropping the work.
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ResultItemsTexts);

void BM_HandWrittenItemsTexts(benchmark::State& state) {
  for (auto _ : state) {
    const json& doc = poll_response();
    auto result = doc.find("result");
    // Iterating a JSON object would walk its values without complaint, so anything but an array is
    // rejected here.
    if (result == doc.end() || !result->is_array()) std::abort();
    std::size_t bytes = 0;
    for (const json& item : *result) bytes += kavo::util::json_value_text(item).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_HandWrittenItemsTexts);

}  // namespace

BENCHMARK_MAIN();
