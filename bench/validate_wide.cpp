// validate_pipeline over one wide pipeline: N ask steps, then three steps that
// each read all N outputs (tool args, an ask prompt, a when-condition) and wait
// for all of them. The work must grow linearly in N (reported as the fitted
// complexity); checking each reference against each dependency list would make
// it quadratic, and 100 000 steps once took 42 s that way.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/validate.hpp"

namespace {

using namespace kavo::config;
using kavo::util::YamlValue;

PipelineConfig wide_pipeline(int steps) {
  PipelineConfig pipeline;
  pipeline.name = "wide";
  std::vector<std::string> all;
  std::string refs;
  std::string condition = "x == x";
  for (int i = 0; i < steps; ++i) {
    const std::string id = "s" + std::to_string(i);
    pipeline.steps.push_back({id, {}, {}, {}, AskStep{"q", {}}});
    all.push_back(id);
    refs += "${steps." + id + ".output} ";
    condition += " && ${steps." + id + ".output} == x";
  }
  pipeline.steps.push_back({"args", all, {}, {}, ToolStep{"read_file", YamlValue::string(refs)}});
  pipeline.steps.push_back({"prompt", all, {}, {}, AskStep{refs, {}}});
  pipeline.steps.push_back({"cond", all, condition, {}, AgentStep{"writer", "t"}});
  return pipeline;
}

void BM_ValidateWidePipeline(benchmark::State& state) {
  AgentMap agents;
  agents["writer"].name = "writer";
  const PipelineConfig pipeline = wide_pipeline(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = validate_pipeline(pipeline, agents, {});
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ValidateWidePipeline)
    ->RangeMultiplier(10)
    ->Range(400, 40'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
