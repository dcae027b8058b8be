// load_project over a generated project (Arg(1): 200 agents, 200 pipelines of 50
// steps, 100 tools; Arg(2) doubles every count) against its natural limit: reading
// the same files and composing their YAML documents, nothing typed or checked;
// and against the same load without its size and expansion limits.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/loader.hpp"
#include "util/yaml/document.hpp"

namespace {

namespace fs = std::filesystem;

// Owns one temporary project folder: the constructor writes all the files, the destructor deletes
// them. The object must therefore outlive every use of root(). The benchmarks create it before
// their loops, so generating is not timed.
class GeneratedProject {
 public:
  explicit GeneratedProject(int scale) {
    std::string pattern = (fs::temp_directory_path() / "kavo-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    // Every agent's prompt below uses ${project.name} and ${tone}, which are defined here.
    write("project.yml", "name: bench\nversion: '1'\nvariables: {tone: terse}\n");
    const int agents = 200 * scale;
    const int pipelines = 200 * scale;
    const int tools = 100 * scale;
    for (int i = 0; i < tools; ++i) {
      write("tools/tool" + std::to_string(i) + ".yml",
            "name: tool" + std::to_string(i) +
                "\ndescription: fetches things\nparameters:\n  type: object\n  properties:\n"
                "    q: {type: string}\nimplementation:\n  kind: http\n  method: GET\n"
                "  url: 'https://example.com/${args.q}'\n  headers: {Accept: application/json}\n");
    }
    for (int i = 0; i < agents; ++i) {
      // There are twice as many agents as tools at any scale, so the remainder gives each tool to
      // two agents: at scale 1, agent50 and agent150 both name tool50.
      write("agents/agent" + std::to_string(i) + ".yml",
            "name: agent" + std::to_string(i) +
                "\nmodel: m\nsystem_prompt: |\n  You are ${project.name}, ${tone}.\n"
                "tools: [read_file, tool" +
                std::to_string(i % tools) + "]\nmax_iterations: 8\n");
    }
    for (int i = 0; i < pipelines; ++i)
      write("pipelines/p" + std::to_string(i) + ".yml", pipeline(i));
  }
  ~GeneratedProject() {
    // The error code form does not throw, which matters in a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  // Fifty steps in one chain, even ones run by an agent and odd ones by a tool. Step s1, for
  // instance, reads the path ${steps.s0.output}, depends on s0 and runs when that output is not
  // skip.
  static std::string pipeline(int index) {
    std::string text = "name: p" + std::to_string(index) + "\ninputs: [{name: topic}]\nsteps:\n";
    for (int s = 0; s < 50; ++s) {
      const std::string id = "s" + std::to_string(s);
      text += "  - id: " + id + "\n";
      if (s % 2 == 0) {
        // 200 is the agent count at scale 1, so the name exists at every larger scale too.
        // Pipeline 199 at step 2 gives 201 % 200, hence agent1.
        text += "    agent: agent" + std::to_string((index + s) % 200) +
                "\n    task: work on ${inputs.topic}\n";
      } else {
        // Only odd steps come here, so s - 1 is never negative. The quotes are needed because the
        // value sits inside a YAML flow mapping, where bare braces would be read as syntax.
        text += "    tool: read_file\n    args: {path: '${steps.s" + std::to_string(s - 1) +
                ".output}'}\n";
      }
      // The first step has no predecessor to wait for or to test.
      if (s > 0) {
        text += "    depends_on: [s" + std::to_string(s - 1) + "]\n";
        text += "    when: ${steps.s" + std::to_string(s - 1) + ".output} != skip\n";
      }
    }
    // s49 is the last step of the loop above; changing the count of 50 means changing this name.
    return text + "output: {step: s49}\n";
  }

  void write(const std::string& relative, const std::string& text) {
    // Creates agents, pipelines and tools when their first file is written; later calls find them
    // there.
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }

  fs::path root_;
};

void BM_LoadProject(benchmark::State& state) {
  GeneratedProject project(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto loaded = kavo::config::load_project(project.root());
    if (!loaded) state.SkipWithError(loaded.error().message().c_str());
    benchmark::DoNotOptimize(loaded);
  }
}
// Arg(2) doubles the files but not the steps per pipeline, so a load that grows linearly takes
// about twice as long.
BENCHMARK(BM_LoadProject)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The cost of the size and expansion checks: each iteration loads the project
// once with the default limits and once with limits no input can reach, in
// alternating order, timing each on its own so that the load of a shared
// machine weighs on both alike. The counter `limits_ratio` is with / without.
void BM_LoadProjectLimitsSideBySide(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  GeneratedProject project(static_cast<int>(state.range(0)));
  kavo::config::NoPythonTools none;
  const kavo::config::LoadLimits limited;
  const kavo::config::LoadLimits unlimited{.max_file_bytes = SIZE_MAX,
                                           .max_substituted_bytes = SIZE_MAX};
  // Sums over all iterations, so the ratio compares totals and not single loads.
  Clock::duration with{}, without{};
  bool failed = false;
  auto timed = [&](const kavo::config::LoadLimits& limits, Clock::duration& total) {
    // Only the call itself lies between the two clock readings; the loaded project is destroyed
    // after the second one.
    const auto start = Clock::now();
    auto loaded = kavo::config::load_project(project.root(), none, limits);
    total += Clock::now() - start;
    // Noted here and reported after the loop, so a failure does not break the pairing of the two
    // loads.
    failed |= !loaded.has_value();
    benchmark::DoNotOptimize(loaded);
  };
  // Odd iterations load with limits first, even ones without, so neither side keeps the advantage
  // of files the other has just brought into the cache.
  bool limited_first = true;
  for (auto _ : state) {
    if (limited_first) timed(limited, with);
    timed(unlimited, without);
    if (!limited_first) timed(limited, with);
    limited_first = !limited_first;
  }
  if (failed) state.SkipWithError("load failed");
  // Both counts use the same clock unit, which cancels out: 2100 ticks against 2000 give 1.05. The
  // lower bound of 1 prevents a division by zero.
  state.counters["limits_ratio"] = static_cast<double>(with.count()) /
                                   static_cast<double>(std::max<Clock::rep>(without.count(), 1));
}
BENCHMARK(BM_LoadProjectLimitsSideBySide)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReadAndComposeOnly(benchmark::State& state) {
  GeneratedProject project(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t nodes = 0;
    // The directory walk is part of the measured time, as the files have to be found anew in each
    // iteration.
    for (const auto& entry : fs::recursive_directory_iterator(project.root())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // The extra parentheses around the first argument keep this from being parsed as a function
      // declaration.
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto document = kavo::util::YamlDocument::parse(text);
      if (document) nodes += document->node_count();
    }
    benchmark::DoNotOptimize(nodes);
  }
}
BENCHMARK(BM_ReadAndComposeOnly)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
