// Start-up cost of the `kavo` command: <build>/kavo --version (interpreter,
// package import, module load, parse, print) against the bare interpreter
// (/usr/bin/python3 -c pass), spawned alternately in one run so that both see
// the same machine load. Output goes to /dev/null. The "ratio" counter is kavo's
// mean time over the interpreter's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string launcher() {
  if (const char* dir = std::getenv("KAVO_BUILD_DIR")) return std::string(dir) + "/kavo";
  return KAVO_BINARY_DIR "/kavo";
}

// Runs the program to its end with standard output and error on /dev/null;
// returns the wall time taken.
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
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return seconds;
}

void BM_KavoVersionAgainstBareInterpreter(benchmark::State& state) {
  const std::vector<std::string> kavo = {launcher(), "--version"};
  const std::vector<std::string> python = {"/usr/bin/python3", "-c", "pass"};
  double kavo_total = 0;
  double python_total = 0;
  for (auto _ : state) {
    kavo_total += run_seconds(kavo);
    python_total += run_seconds(python);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["kavo_ms"] = kavo_total / n * 1e3;
  state.counters["python_ms"] = python_total / n * 1e3;
  state.counters["ratio"] = kavo_total / python_total;
}
BENCHMARK(BM_KavoVersionAgainstBareInterpreter)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
