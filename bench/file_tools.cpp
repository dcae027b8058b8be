// write_file of 1 KiB as the engine runs it, judged and then executed, against
// the same call with the checks it had before: the judgement with only the
// three protected folders, and the file rewritten in place through its path.
// The first pair reports what the project's own files in the judgement and the
// write by a renamed new file cost together; BM_JudgeWrite splits out the
// judgement; the last benchmark is the bare
// system calls of a rewrite (open with O_TRUNC, write, close), the floor.
//
// BM_ReadFileJudged reads 1 KiB as the engine reads it, judged and then read
// (0), and the same read finding its file replaced once since the judgement
// (1), which judges it again and opens it again; BM_JudgeRead is one judgement
// of the read, what the second should cost more.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The rules of the write benchmarks, and a 1 KiB file for reads under them.
std::shared_ptr<const kavo::esaa::OrchestratorRules> read_rules() {
  auto rules = std::make_shared<const kavo::esaa::OrchestratorRules>(make_rules(false));
  std::ofstream(rules->project_root / "out" / "r.txt") << content();
  return rules;
}

void BM_ReadFileJudged(benchmark::State& state) {
  const auto rules = read_rules();
  const kavo::engine::tools::ReadFile intention{"out/r.txt"};
  ToolCallContext context;
  context.working_dir = rules->project_root.string();
  const std::string args = R"({"path":"out/r.txt"})";
  for (auto _ : state) {
    auto verdict = kavo::esaa::judge_intention(*rules, intention);
    if (verdict.kind != kavo::esaa::RuleVerdict::Kind::Allow || !verdict.confined) std::abort();
    verdict.confined->judge_again = kavo::esaa::read_judged_again(rules, intention.path);
    // As though a new version had been renamed over the file after the judgement.
    if (state.range(0) == 1) verdict.confined->judged = kavo::engine::tools::FileIdentity{};
    context.confined = std::move(verdict.confined);
    auto outcome = bench_runtime().block_on(
        kavo::engine::tools::execute_builtin_tool("read_file", args, context));
    if (!outcome.ok()) std::abort();
  }
}
BENCHMARK(BM_ReadFileJudged)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_JudgeRead(benchmark::State& state) {
  const auto rules = read_rules();
  const kavo::engine::tools::ReadFile intention{"out/r.txt"};
  for (auto _ : state) {
    auto verdict = kavo::esaa::judge_intention(*rules, intention);
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_JudgeRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
