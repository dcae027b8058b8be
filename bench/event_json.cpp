// Event::to_json_text against its natural limit (copying the finished text into a
// fresh 128-byte buffer) and against building and dumping a nlohmann value.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "events/event.hpp"

namespace {

using namespace kavo;

// The result is 1,470 characters: 10 lines of 36 and 30 of 37. Its 40 tabs and 40 newlines must be
// escaped in JSON, so the writer cannot simply copy the text through.
events::Event sample_event() {
  std::string result;
  for (int i = 0; i < 40; ++i)
    result += "line " + std::to_string(i) + ": some tool output\twith a tab\n";
  return events::Event::create(
             "pipeline-main-0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a:step:fetch",
             events::ToolCallCompleted{"call_1", result, result.substr(0, 200), false, 42, false},
             "engine")
      .with_correlation(util::Uuid::new_v4());
}

void BM_EventToJsonText(benchmark::State& state) {
  const auto event = sample_event();
  for (auto _ : state) benchmark::DoNotOptimize(event.to_json_text());
}
BENCHMARK(BM_EventToJsonText);

void BM_CopyFinishedText(benchmark::State& state) {
  const std::string text = sample_event().to_json_text();
  for (auto _ : state) {
    // A new string each pass keeps allocation in the measured time. The text is far longer than
    // the 128 bytes reserved, so append has to grow the buffer.
    std::string out;
    out.reserve(128);
    out.append(text);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CopyFinishedText);

void BM_NlohmannValueDump(benchmark::State& state) {
  const auto event = sample_event();
  for (auto _ : state) {
    // nlohmann turns a list of pairs that start with a string into an object. The correlation id
    // is dereferenced unchecked because sample_event sets it; a sample without one would break
    // this line.
    nlohmann::json value = {{"id", event.id.to_string()},
                            {"stream_id", event.stream_id},
                            {"sequence", event.sequence},
                            {"timestamp", util::to_rfc3339(event.timestamp)},
                            {"kind", event.kind.to_json_value()},
                            {"correlation_id", event.correlation_id->to_string()},
                            {"causation_id", nullptr},
                            {"source", event.source}};
    benchmark::DoNotOptimize(value.dump());
  }
}
BENCHMARK(BM_NlohmannValueDump);

}  // namespace

BENCHMARK_MAIN();
