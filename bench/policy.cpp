// The shell policy and the orchestrator against their natural limits.
//
// BM_PolicyCheck/<KB> judges a command of distinct numbered segments (quotes,
// substitutions, a nested bash -c) against 50 star-heavy globs; BM_RawMatchers/<KB>
// runs the same 50 compiled matchers over the same segments, split beforehand.
// Their ratio is the cost of taking the command apart and of the built-in rules;
// the step from 10 to 20 to 40 KB shows that cost grows linearly.
//
// BM_HereDocumentLines/<lines> judges a command of that many «echo <<E» lines
// (none ends, so the first one reads to the end of the text);
// BM_HereDocumentBodies/<lines> one of «cat <<E», body, «E» triples, each read
// and expanded. Both must grow linearly with the lines: 80 000 take well under
// a second.
//
// BM_ShellWordsRead/<lines> judges lines of names, subscripts and builtins
// that are read as the command bash runs; it too must grow linearly.
//
// BM_Shape/<shape>/<KB> judges one command of a given shape, 10 KB, 100 KB and
// 1 MB long, under «allow: ["*"]» and a deny list; its counter least_ms is the
// least processor time of one judgement, and x_utf8 that time over the least
// time of one UTF-8 check of the same bytes (a single pass over them, the
// least any judgement costs), measured in the same run. Every shape must keep that ratio flat from
// 10 KB to 1 MB: a ratio that grows tenfold per row is a cost that grows with the square.
//   chain:    «command » repeated, then «ls»
//   list:     «ls N; » repeated
//   squoted:  «echo '…'» with one long single-quoted word
//   dquoted:  «echo "…"» with one long double-quoted word
//   heredoc:  «cat <<E», a long unquoted body, «E»
//   nested:   «bash -c '…'» whose body is a long list
//   nested2:  the same list in «bash -c "bash -c '…'"»
//   substs:   «echo $(ls N)» repeated
//   substs9:  the list nine «echo $(…)» deep
//   starglob: one long word against the deny glob «*a*a*a*a*b*»
//   docker:   «docker run -v=-v=…-v=/tmp:/x», a volume option in every word
//
// BM_EvaluateAllowed judges one allowed call end to end (two events published);
// BM_TwoAppends makes the same two appends straight to the store.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "esaa/orchestrator.hpp"
#include "events/store/factory.hpp"
#include "policy/policy_engine.hpp"
#include "policy/segments.hpp"
#include "util/async/runtime.hpp"
#include "util/text/utf8.hpp"

namespace {

using namespace kavo;

std::vector<std::string> star_heavy_globs() {
  std::vector<std::string> globs;
  for (int i = 0; i < 49; ++i) {
    globs.push_back("*curl*" + std::to_string(i) + "*|*sh*-x*never" + std::to_string(i) + "*");
  }
  return globs;
}

const config::PolicyConfig& policy_config() {
  static const config::PolicyConfig config{
      .enabled = true, .allow = {"*"}, .deny = star_heavy_globs(), .require_approval = {}};
  return config;
}

std::string command_of(std::size_t bytes) {
  std::string command;
  for (int i = 0; command.size() < bytes; ++i) {
    const auto n = std::to_string(i);
    command += "echo \"item " + n + "\" 'q;" + n + "' $(printf %s val" + n +
               ") && bash -c 'ls dir" + n + "; cat \"f" + n + "\"'; ";
  }
  return command;
}

void BM_PolicyCheck(benchmark::State& state) {
  const policy::PolicyEngine engine(policy_config());
  const auto command = command_of(static_cast<std::size_t>(state.range(0)) * 1024);
  if (policy::policy_check(engine, command).kind != policy::PolicyDecision::Kind::Allow) {
    state.SkipWithError("the bench command must be allowed, or the check stops early");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(policy::policy_check(engine, command));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * command.size()));
}

void BM_RawMatchers(benchmark::State& state) {
  const auto matchers = policy::compile_policy_globs(policy_config().deny);
  const auto allow = policy::compile_policy_globs(policy_config().allow);
  const auto command = command_of(static_cast<std::size_t>(state.range(0)) * 1024);
  const auto segments = policy::expand_segments(command);
  for (auto _ : state) {
    bool any = false;
    for (const auto& segment : segments) {
      for (const auto& m : matchers) any |= m.matches(segment);
      any |= !allow[0].matches(segment);
    }
    benchmark::DoNotOptimize(any);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * command.size()));
}

BENCHMARK(BM_PolicyCheck)->Arg(10)->Arg(20)->Arg(40);
BENCHMARK(BM_RawMatchers)->Arg(10)->Arg(20)->Arg(40);

void judge_lines(benchmark::State& state, std::string_view line,
                 policy::PolicyDecision::Kind kind) {
  const policy::PolicyEngine engine(policy_config());
  std::string command;
  for (std::int64_t i = 0; i < state.range(0); ++i) command += line;
  if (policy::policy_check(engine, command).kind != kind) {
    state.SkipWithError("the bench command was judged otherwise");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(policy::policy_check(engine, command));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * command.size()));
}

void BM_HereDocumentLines(benchmark::State& state) {
  judge_lines(state, "echo <<E\n", policy::PolicyDecision::Kind::RequireApproval);
}

void BM_HereDocumentBodies(benchmark::State& state) {
  judge_lines(state, "cat <<E\n$(printf x) 'a;b' \"c\"\nE\n",
              policy::PolicyDecision::Kind::RequireApproval);
}

// Segments whose words bash evaluates or whose builtin changes the shell: each
// is read once more as the command bash runs.
void BM_ShellWordsRead(benchmark::State& state) {
  judge_lines(state, "test -v 'a[1]'; [[ 1 -eq 0x1f ]]; printf -v x %s y; a[1]=2 ls\n",
              policy::PolicyDecision::Kind::RequireApproval);
}

BENCHMARK(BM_ShellWordsRead)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HereDocumentLines)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HereDocumentBodies)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);

// `unit(i)` repeated until the text is `bytes` long.
std::string repeated(std::size_t bytes, const std::function<std::string(int)>& unit) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += unit(i);
  return out;
}

std::string numbered_list(std::size_t bytes) {
  return repeated(bytes, [](int i) { return "ls " + std::to_string(i) + "; "; }) + "ls";
}

struct Shape {
  std::function<std::string(std::size_t)> command;
  std::vector<std::string> deny;
  policy::PolicyDecision::Kind kind;
};

const Shape& shape(std::int64_t index) {
  using Kind = policy::PolicyDecision::Kind;
  static const std::vector<Shape> shapes = {
      {[](std::size_t n) { return repeated(n, [](int) { return "command "; }) + "ls"; },
       {"rm *"},
       Kind::Allow},
      {numbered_list, {"rm *"}, Kind::Allow},
      {[](std::size_t n) {
         return "echo '" + repeated(n, [](int) { return "a b;$(x) \"c\" "; }) + "'";
       },
       {"rm *"},
       Kind::Allow},
      {[](std::size_t n) {
         return "echo \"" + repeated(n, [](int) { return "a b;'c' \\\" "; }) + "\"";
       },
       {"rm *"},
       Kind::Allow},
      {[](std::size_t n) {
         return "cat <<E\n" +
                repeated(n, [](int i) { return "line " + std::to_string(i) + " 'a' \"b\"\n"; }) +
                "E";
       },
       {"rm *"},
       Kind::Allow},
      {[](std::size_t n) { return "bash -c '" + numbered_list(n) + "'"; }, {"rm *"}, Kind::Allow},
      {[](std::size_t n) { return "bash -c \"bash -c '" + numbered_list(n) + "'\""; },
       {"rm *"},
       Kind::Allow},
      {[](std::size_t n) {
         return repeated(n, [](int i) { return "echo $(ls " + std::to_string(i) + "); "; }) + "ls";
       },
       {"rm *"},
       Kind::Allow},
      {[](std::size_t n) {
         std::string opens;
         for (int depth = 0; depth < 9; ++depth) opens += "echo $(";
         return opens + numbered_list(n) + std::string(9, ')');
       },
       {"rm *"},
       Kind::Allow},
      {[](std::size_t n) { return "echo " + std::string(n, 'a'); }, {"*a*a*a*a*b*"}, Kind::Allow},
      {[](std::size_t n) {
         return "docker run " + repeated(n, [](int) { return "-v="; }) + "/tmp:/x alpine";
       },
       {"rm *"},
       Kind::Allow},
  };
  return shapes.at(static_cast<std::size_t>(index));
}

// The thread's own processor time: what other work on a shared machine takes
// is left out, and the least of several runs leaves out most of the rest.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The least time of one run of `f`, over at least 20 runs and a tenth of a second.
template <typename F>
double least_seconds(F&& f) {
  double least = 1e9;
  double spent = 0;
  for (int runs = 0; runs < 20 || spent < 0.1; ++runs) {
    const double start = thread_seconds();
    f();
    const double took = thread_seconds() - start;
    least = std::min(least, took);
    spent += took;
  }
  return least;
}

void BM_Shape(benchmark::State& state) {
  const auto& s = shape(state.range(0));
  const policy::PolicyEngine engine(config::PolicyConfig{
      .enabled = true, .allow = {"*"}, .deny = s.deny, .require_approval = {}});
  const auto command = s.command(static_cast<std::size_t>(state.range(1)) * 1024);
  if (policy::policy_check(engine, command).kind != s.kind) {
    state.SkipWithError("the shape was judged otherwise");
    return;
  }
  const double scan =
      least_seconds([&] { benchmark::DoNotOptimize(util::is_valid_utf8(command)); });
  double judged = 1e9;
  for (auto _ : state) {
    const double start = thread_seconds();
    benchmark::DoNotOptimize(policy::policy_check(engine, command));
    judged = std::min(judged, thread_seconds() - start);
  }
  state.counters["least_ms"] = judged * 1e3;
  state.counters["x_utf8"] = judged / scan;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * command.size()));
}

BENCHMARK(BM_Shape)
    ->ArgNames({"shape", "KB"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, 10, 1), {10, 100, 1024}})
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

struct StoreFolder {
  StoreFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavo-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~StoreFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

void BM_EvaluateAllowed(benchmark::State& state) {
  StoreFolder folder;
  auto store = events::store::open_store(events::store::StoreBackend::Sqlite{folder.path / "e.db"});
  if (!store) return state.SkipWithError("store");
  util::CurrentThreadRuntime runtime;
  auto bus = std::make_shared<events::EventBus>(*store);
  auto rules = std::make_shared<const esaa::OrchestratorRules>(esaa::OrchestratorRules::make(
      {}, std::make_shared<const policy::PolicyEngine>(policy_config()), folder.path));
  const esaa::Orchestrator orchestrator(rules, bus);
  const auto correlation = util::Uuid::new_v4();
  for (auto _ : state) {
    auto decision = runtime.block_on(orchestrator.evaluate(
        engine::tools::ExecuteShellCommand{"ls -la", std::nullopt}, std::nullopt, std::nullopt,
        std::chrono::seconds(1), "bench", correlation));
    if (decision.kind != esaa::Decision::Kind::Proceed) return state.SkipWithError("not allowed");
  }
}

asio::awaitable<void> append_two(events::store::EventStore& store, util::Uuid correlation) {
  for (int i = 0; i < 2; ++i) {
    auto event = events::Event::create(
                     "bench", events::IntentionEvaluated{"execute_shell_command", "approved"},
                     "orchestrator")
                     .with_correlation(correlation);
    (void)co_await store.append(event);
  }
}

void BM_TwoAppends(benchmark::State& state) {
  StoreFolder folder;
  auto store = events::store::open_store(events::store::StoreBackend::Sqlite{folder.path / "e.db"});
  if (!store) return state.SkipWithError("store");
  util::CurrentThreadRuntime runtime;
  const auto correlation = util::Uuid::new_v4();
  for (auto _ : state) runtime.block_on(append_two(**store, correlation));
}

BENCHMARK(BM_EvaluateAllowed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoAppends)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
