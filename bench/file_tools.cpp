// write_file of 1 KiB as the engine runs it, judged and then executed, against
// the same call with the checks it had before: the judgement with only the
// three protected folders, and the file rewritten in place through its path.
// The first pair reports what the project's own files in the judgement and the
// write by a renamed new file cost together; BM_JudgeWrite splits out the
// judgement; the last benchmark is the bare
// system calls of a rewrite (open with O_TRUNC, write, close), the floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/tools/builtin_runner.hpp"
#include "engine/tools/intention.hpp"
#include "esaa/orchestrator.hpp"
#include "support/bench_dir.hpp"
#include "util/async/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using kavo::engine::tools::ToolCallContext;

const kavo::bench::BenchDir& bench_dir() {
  static const kavo::bench::BenchDir dir("file-tools");
  return dir;
}

kavo::util::CurrentThreadRuntime& bench_runtime() {
  static kavo::util::CurrentThreadRuntime runtime;
  return runtime;
}

const std::string& content() {
  static const std::string text(1024, 'x');
  return text;
}

std::string arguments() {
  return R"({"path":"out/f.txt","content":")" + content() + R"("})";
}

kavo::esaa::OrchestratorRules make_rules(bool only_three_folders) {
  const fs::path root = bench_dir().path() / "project";
  fs::create_directories(root / "out");
  auto policy = std::make_shared<const kavo::policy::PolicyEngine>(kavo::config::PolicyConfig{});
  auto rules = kavo::esaa::OrchestratorRules::make(
      kavo::config::FileWriteContract{.allowed_dirs = {"out"}, .deny_patterns = {}}, policy, root);
  if (only_three_folders) {
    // .kavo, .venv and tools, each resolved from the root of the file system
    // as the earlier judgement resolved them.
    rules.protected_paths.resize(3);
    for (auto& entry : rules.protected_paths) {
      entry.rest = entry.base + "/" + entry.rest;
      entry.base = "/";
    }
  }
  return rules;
}

void run_write_file(benchmark::State& state, bool before) {
  const auto rules = make_rules(before);
  const kavo::engine::tools::WriteFile intention{"out/f.txt", content()};
  ToolCallContext context;
  context.working_dir = rules.project_root.string();
  const std::string args = arguments();
  for (auto _ : state) {
    auto verdict = kavo::esaa::judge_intention(rules, intention);
    if (verdict.kind != kavo::esaa::RuleVerdict::Kind::Allow) std::abort();
    if (!before) context.confined = verdict.confined;
    auto outcome = bench_runtime().block_on(
        kavo::engine::tools::execute_builtin_tool("write_file", args, context));
    if (!outcome.ok()) std::abort();
  }
}

void BM_WriteFileJudgedAndConfined(benchmark::State& state) {
  run_write_file(state, false);
}
BENCHMARK(BM_WriteFileJudgedAndConfined)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WriteFileWithTheEarlierChecks(benchmark::State& state) {
  run_write_file(state, true);
}
BENCHMARK(BM_WriteFileWithTheEarlierChecks)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The judgement alone, with the whole protected list (0) and the earlier three (1).
void BM_JudgeWrite(benchmark::State& state) {
  const auto rules = make_rules(state.range(0) == 0);
  const kavo::engine::tools::WriteFile intention{"out/f.txt", content()};
  for (auto _ : state) {
    auto verdict = kavo::esaa::judge_intention(rules, intention);
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_JudgeWrite)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareRewrite(benchmark::State& state) {
  const fs::path path = bench_dir().path() / "bare.txt";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) std::abort();
    if (::write(fd, content().data(), content().size()) != 1024) std::abort();
    ::close(fd);
  }
}
BENCHMARK(BM_BareRewrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
