// The log-reading commands as a user runs them, against their natural limits,
// in one run on temporary stores: `kavo events --raw` over 100 000 events of
// about 450 bytes against the sqlite3 program printing the same rows' JSON
// (both to /dev/null); `kavo verify` over the same log; and `kavo runs --raw`
// over 10 000 and 20 000 runs of three events each, whose times should grow
// no faster than the log does; `kavo runs --raw` over 10 000 runs that share
// 100 streams (as a connector's requests do under serve) against the same
// runs on a stream each. Then the same listings in a project folder whose
// `store:` names those logs, and finding the log from `store:` alone against
// loading the whole project for it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli/event_listing.hpp"
#include "cli/setup.hpp"
#include "config/loader.hpp"
#include "events/event.hpp"
#include "events/store/factory.hpp"
#include "util/async/runtime.hpp"

extern char** environ;

namespace {

using kavo::events::Event;
using kavo::events::EventKind;
namespace ev = kavo::events;

constexpr int kLogEvents = 100'000;

// The run's temporary folder, removed with everything in it when the run ends.
class BenchDir {
 public:
  BenchDir() {
    // In memory when the machine has it: the fixture is 250 000 single-event
    // transactions, each synced, and what is measured is reading, not the disk.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "kavo-bench-cli-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const std::filesystem::path& bench_dir() {
  static const BenchDir dir;
  return dir.path();
}

// The programs sit in the build folder, one level above this benchmark.
std::string kavo_program() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "kavo")
      .string();
}

// Runs the program with standard output on /dev/null; aborts unless it ends with 0.
void run_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) std::abort();
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::abort();
  }
}

// A project folder without project.yml: its log is .kavo/events.db.
std::filesystem::path make_project(const std::string& name, const std::vector<Event>& events) {
  const auto dir = bench_dir() / name;
  std::filesystem::create_directories(dir / ".kavo");
  auto store = kavo::events::store::open_store(
      kavo::events::store::StoreBackend::Sqlite{dir / ".kavo" / "events.db"});
  if (!store) std::abort();
  kavo::util::CurrentThreadRuntime runtime;
  for (Event event : events) {
    if (!runtime.block_on((*store)->append(event))) std::abort();
  }
  return dir;
}

// Mixed kinds of the sizes a run records, about 450 bytes of JSON each.
EventKind mixed_kind(int i) {
  const std::string text(120, static_cast<char>('a' + i % 26));
  switch (i % 4) {
    case 0:
      return ev::ToolCallRequested{"execute_shell_command", "{\"command\":\"" + text + "\"}",
                                   "call_" + std::to_string(i)};
    case 1:
      return ev::ToolCallCompleted{
          "call_" + std::to_string(i), text, text.substr(0, 60), false, 12, false};
    case 2:
      return ev::LlmCallCompleted{std::nullopt, false, kavo::llm::TokenUsage{900, 80, 0, 0}, text};
    default:
      return ev::WorkflowNodeStarted{"step_" + std::to_string(i % 7), text};
  }
}

const std::filesystem::path& log_project() {
  static const std::filesystem::path dir = [] {
    std::vector<Event> events;
    events.reserve(kLogEvents);
    for (int i = 0; i < kLogEvents; ++i) {
      events.push_back(Event::create("pipeline-main-" + std::to_string(i / 50) + ":step:a",
                                     mixed_kind(i), "engine"));
    }
    return make_project("log", events);
  }();
  return dir;
}

const std::filesystem::path& runs_project(int runs) {
  static std::map<int, std::filesystem::path> made;
  auto it = made.find(runs);
  if (it != made.end()) return it->second;
  std::vector<Event> events;
  for (int i = 0; i < runs; ++i) {
    const std::string stream = "pipeline-main-" + std::to_string(i);
    events.push_back(Event::create(
        stream, ev::PipelineRequested{"main", {{"task", "summarise " + std::to_string(i)}}},
        "cli"));
    events.push_back(Event::create(stream, ev::WorkflowStarted{"summarise", 2}, "engine"));
    events.push_back(
        Event::create(stream, ev::PipelineCompleted{"main", true, "done", std::nullopt}, "cli"));
  }
  return made.emplace(runs, make_project("runs-" + std::to_string(runs), events)).first->second;
}

void BM_KavoEventsRaw(benchmark::State& state) {
  const std::string dir = log_project().string();
  for (auto _ : state) {
    run_quietly(
        {kavo_program(), "events", "--raw", "-l", std::to_string(kLogEvents), "--dir", dir});
  }
  state.SetItemsProcessed(state.iterations() * kLogEvents);
}
BENCHMARK(BM_KavoEventsRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Reading alone: the store's pages of parsed events, nothing written.
void BM_ReadAllPagesInProcess(benchmark::State& state) {
  auto store = kavo::events::store::open_store(
      kavo::events::store::StoreBackend::Sqlite{log_project() / ".kavo" / "events.db"});
  if (!store) std::abort();
  kavo::util::CurrentThreadRuntime runtime;
  for (auto _ : state) {
    std::uint64_t position = 0;
    for (;;) {
      auto page = runtime.block_on((*store)->read_all_with_global_seq(position, 1000));
      if (!page) std::abort();
      if (page->empty()) break;
      position = page->back().first;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLogEvents);
}
BENCHMARK(BM_ReadAllPagesInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same listing inside this process, written nowhere: the command's cost
// without the program's start (the blocking pool's time counts as real time).
void BM_ListEventsInProcess(benchmark::State& state) {
  auto store = kavo::events::store::open_store(
      kavo::events::store::StoreBackend::Sqlite{log_project() / ".kavo" / "events.db"});
  if (!store) std::abort();
  kavo::util::CurrentThreadRuntime runtime;
  for (auto _ : state) {
    std::size_t bytes = 0;
    auto listed = runtime.block_on(kavo::cli::list_events(
        *store, {.stream = std::nullopt, .kind = std::nullopt, .limit = kLogEvents, .raw = true},
        [&bytes](std::string_view text) { bytes += text.size(); }));
    if (!listed) std::abort();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kLogEvents);
}
BENCHMARK(BM_ListEventsInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The command's fixed cost: the interpreter, the module, the store opened,
// nothing listed. Subtracted from the listing it leaves the listing's own work.
void BM_KavoStartOnly(benchmark::State& state) {
  const std::string dir = log_project().string();
  for (auto _ : state) run_quietly({kavo_program(), "events", "--raw", "-l", "0", "--dir", dir});
}
BENCHMARK(BM_KavoStartOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sqlite3SelectData(benchmark::State& state) {
  const std::string db = (log_project() / ".kavo" / "events.db").string();
  for (auto _ : state) run_quietly({"sqlite3", db, "SELECT data FROM events ORDER BY id"});
  state.SetItemsProcessed(state.iterations() * kLogEvents);
}
BENCHMARK(BM_Sqlite3SelectData)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_KavoVerify(benchmark::State& state) {
  const std::string dir = log_project().string();
  for (auto _ : state) run_quietly({kavo_program(), "verify", "--dir", dir});
  state.SetItemsProcessed(state.iterations() * kLogEvents);
}
BENCHMARK(BM_KavoVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_KavoRunsRaw(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  const std::string dir = runs_project(runs).string();
  for (auto _ : state) {
    run_quietly({kavo_program(), "runs", "--raw", "-l", std::to_string(runs), "--dir", dir});
  }
  state.SetItemsProcessed(state.iterations() * runs);
}
BENCHMARK(BM_KavoRunsRaw)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// 10 000 runs as serve records them (request, start and completion carrying
// the request's correlation id), run i on stream i % streams.
const std::filesystem::path& shared_runs_project(int streams) {
  constexpr int kRuns = 10'000;
  static std::map<int, std::filesystem::path> made;
  auto it = made.find(streams);
  if (it != made.end()) return it->second;
  std::vector<Event> events;
  for (int i = 0; i < kRuns; ++i) {
    const std::string stream = "chat-" + std::to_string(i % streams);
    const auto corr = kavo::util::Uuid::new_v4();
    auto request = Event::create(
        stream, ev::PipelineRequested{"main", {{"task", "summarise " + std::to_string(i)}}},
        "chat");
    auto started = Event::create(stream, ev::WorkflowStarted{"pipeline: main", 2}, "engine")
                       .with_causation(request.id);
    auto done = Event::create(stream, ev::PipelineCompleted{"main", true, "done", std::nullopt},
                              "kavo-serve");
    for (Event* event : {&request, &started, &done}) {
      event->correlation_id = corr;
      events.push_back(std::move(*event));
    }
  }
  return made.emplace(streams, make_project("shared-" + std::to_string(streams), events))
      .first->second;
}

// Arg: the number of streams the 10 000 runs share (10 000: one each).
void BM_KavoRunsRawShared(benchmark::State& state) {
  const std::string dir = shared_runs_project(static_cast<int>(state.range(0))).string();
  for (auto _ : state) run_quietly({kavo_program(), "runs", "--raw", "-l", "10000", "--dir", dir});
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_KavoRunsRawShared)
    ->Arg(10'000)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A project as a user has one beside its log: project.yml with a model whose
// settings come from the environment, agents, pipelines and tools, and a
// `store:` naming the log. The reading commands take the `store:` setting
// alone; before, they loaded the whole project to find it.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::filesystem::path project_over(const std::string& name, const std::filesystem::path& log) {
  const auto dir = bench_dir() / name;
  ::setenv("BENCH_MODEL_URL", "http://127.0.0.1:9/v1", 1);
  write_file(dir / "project.yml",
             "name: bench\nllm:\n  provider: openai\n  base_url: ${env.BENCH_MODEL_URL}\n"
             "  model: m\npolicy: {enabled: true, allow: ['echo *']}\nstore: sqlite:" +
                 log.string() + "\n");
  write_file(dir / "tools" / "say.yml",
             "name: say\ndescription: say\nparameters: {type: object}\n"
             "implementation: {kind: shell, command_template: 'echo ${args.text}'}\n");
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    write_file(dir / "agents" / ("a" + n + ".yml"),
               "name: a" + n + "\nsystem_prompt: \"You answer briefly.\"\ntools: [say]\n");
    write_file(dir / "pipelines" / ("p" + n + ".yml"),
               "name: p" + n +
                   "\ninputs: [{name: task, required: true}]\nsteps:\n"
                   "  - {id: plan, agent: a" +
                   n +
                   ", task: \"${inputs.task}\"}\n"
                   "  - {id: act, tool: say, depends_on: [plan], args: {text: x}}\n");
  }
  return dir;
}

const std::filesystem::path& events_in_project() {
  static const auto dir = project_over("events-project", log_project() / ".kavo" / "events.db");
  return dir;
}

const std::filesystem::path& runs_in_project() {
  static const auto dir =
      project_over("runs-project", runs_project(10'000) / ".kavo" / "events.db");
  return dir;
}

void BM_KavoEventsRawInProject(benchmark::State& state) {
  const std::string dir = events_in_project().string();
  for (auto _ : state) {
    run_quietly(
        {kavo_program(), "events", "--raw", "-l", std::to_string(kLogEvents), "--dir", dir});
  }
  state.SetItemsProcessed(state.iterations() * kLogEvents);
}
BENCHMARK(BM_KavoEventsRawInProject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_KavoRunsRawInProject(benchmark::State& state) {
  const std::string dir = runs_in_project().string();
  for (auto _ : state) run_quietly({kavo_program(), "runs", "--raw", "-l", "10000", "--dir", dir});
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_KavoRunsRawInProject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Finding the log: the store-only read the commands do now ...
void BM_LocateStoreOnly(benchmark::State& state) {
  const auto dir = events_in_project();
  for (auto _ : state) {
    auto backend = kavo::cli::locate_project_store(dir);
    if (!backend) std::abort();
    benchmark::DoNotOptimize(backend);
  }
}
BENCHMARK(BM_LocateStoreOnly)->Unit(benchmark::kMicrosecond);

// ... against the whole project loaded for it, as before (Python tools aside:
// this process has no interpreter, so their import is not counted).
void BM_LocateByFullLoad(benchmark::State& state) {
  const auto dir = events_in_project();
  for (auto _ : state) {
    auto project = kavo::config::load_project(dir);
    if (!project) std::abort();
    auto backend = kavo::events::store::resolve_store_backend(project->config.store, dir);
    if (!backend) std::abort();
    benchmark::DoNotOptimize(backend);
  }
}
BENCHMARK(BM_LocateByFullLoad)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
