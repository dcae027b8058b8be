// Wall time of `kavo run` (the launcher, as a process) of a two-step tool-only
// pipeline on a fresh store, against the least any implementation must do:
// start the interpreter the console entry needs (/usr/bin/python3 -c pass),
// have bash run the same two commands, and append the same events (the first
// run's, read back from its store) with EventStore::append on a fresh store.
// Both sides alternate in one run so that they see the same machine load. The
// "ratio" counter is kavo's mean time over the baseline's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "events/event.hpp"
#include "events/store/factory.hpp"
#include "util/async/runtime.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kavo::events::Event;
using kavo::events::store::StoreBackend;

std::string launcher() {
  if (const char* dir = std::getenv("KAVO_BUILD_DIR")) return std::string(dir) + "/kavo";
  return KAVO_BINARY_DIR "/kavo";
}

// Runs the program to its end with its output on /dev/null; returns the wall time.
double run_seconds(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return seconds;
}

// A tool-only project in a fresh temporary folder, removed at the end.
class Project {
 public:
  Project() {
    std::string pattern = (fs::temp_directory_path() / "kavo-bench-run-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "tools");
    fs::create_directories(root_ / "pipelines");
    std::ofstream(root_ / "project.yml") << "name: bench\npolicy:\n  enabled: true\n"
                                            "  allow: ['echo *']\n";
    std::ofstream(root_ / "tools" / "say.yml")
        << "name: say\ndescription: print a line\n"
           "parameters: {type: object, properties: {text: {type: string}}}\n"
           "requires_approval: false\n"
           "implementation: {kind: shell, command_template: 'echo ${args.text}'}\n";
    std::ofstream(root_ / "pipelines" / "p.yml")
        << "name: p\nsteps:\n  - id: s1\n    tool: say\n    args: {text: one}\n"
           "  - id: s2\n    tool: say\n    depends_on: [s1]\n"
           "    args: {text: \"two ${steps.s1.output}\"}\noutput: {step: s2}\n";
  }
  ~Project() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  fs::path store_dir() const { return root_ / ".kavo"; }

 private:
  fs::path root_;
};

std::vector<Event> recorded_events(const fs::path& db) {
  auto store = kavo::events::store::open_store(StoreBackend::Sqlite{db});
  if (!store) throw std::runtime_error("cannot open the first run's store");
  kavo::util::CurrentThreadRuntime rt;
  auto events = rt.block_on((*store)->read_all(0, 1'000'000));
  if (!events) throw std::runtime_error("cannot read the first run's store");
  return std::move(*events);
}

boost::asio::awaitable<void> append_all(kavo::events::store::EventStorePtr store,
                                        std::vector<Event> events) {
  for (Event& event : events) {
    if (!co_await store->append(event)) throw std::runtime_error("append failed");
  }
}

// Opens a fresh store and appends `events` one by one, as a run does.
double append_seconds(const fs::path& dir, const std::vector<Event>& events) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  const auto start = Clock::now();
  fs::create_directories(dir);
  auto store = kavo::events::store::open_store(StoreBackend::Sqlite{dir / "events.db"});
  if (!store) throw std::runtime_error("cannot open the baseline store");
  kavo::util::CurrentThreadRuntime rt;
  rt.block_on(append_all(*store, events));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_KavoRunAgainstItsLeastWork(benchmark::State& state) {
  const Project project;
  const std::vector<std::string> kavo = {launcher(), "--no-venv", "run",
                                         "p",        "-d",        project.root().string()};
  const std::vector<std::string> python = {"/usr/bin/python3", "-c", "pass"};
  const std::vector<std::string> bash = {"/bin/bash", "--norc", "--noprofile", "-c",
                                         "echo one; echo two one"};
  std::error_code ignored;
  run_seconds(kavo);
  const std::vector<Event> events = recorded_events(project.store_dir() / "events.db");
  const fs::path baseline_dir = project.root() / "baseline";

  double kavo_total = 0;
  double baseline_total = 0;
  for (auto _ : state) {
    fs::remove_all(project.store_dir(), ignored);
    kavo_total += run_seconds(kavo);
    baseline_total +=
        run_seconds(python) + run_seconds(bash) + append_seconds(baseline_dir, events);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["events"] = static_cast<double>(events.size());
  state.counters["kavo_ms"] = kavo_total / n * 1e3;
  state.counters["baseline_ms"] = baseline_total / n * 1e3;
  state.counters["ratio"] = kavo_total / baseline_total;
}
BENCHMARK(BM_KavoRunAgainstItsLeastWork)->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
