// MCP tasks against their natural limits, with serve_stdio in this process
// over two pipes, in one run:
// - tasks/get and tasks/result of a completed task, each against a ping
//   round trip on the same server right before it (counters "get_ratio",
//   "result_ratio");
// - 100 tasks of a pipeline whose step sleeps 1 s, created in one burst and
//   awaited with tasks/result, against one such task alone (counters
//   "seconds" and "ratio");
// - an approval put to the client by elicitation (request published, the
//   driver answering at once, the grant seen on a subscription) against two
//   ping round trips (counter "ratio"), and against two ping round trips plus
//   the two store appends the exchange cannot do without (counter
//   "ratio_with_appends");
// - the same 100 tasks through the `kavo mcp serve` command of this build and
//   of another build (KAVO_BASELINE_BUILD_DIR, its build folder; skipped
//   without it), taken in turns so that both see the same machine load
//   (counters "seconds", "baseline_seconds" and "ratio", this build's time
//   over the other's);
// - the same 100 tasks through this build's `kavo mcp serve` against 100
//   `bash -c 'sleep 1'` that a plain posix_spawn loop starts and waits for,
//   the least such a burst can cost (counters "seconds", "bare_seconds" and
//   "ratio"), and, with KAVO_BASELINE_BUILD_DIR naming a build that starts
//   its shells by fork, that build's tasks too ("fork_seconds",
//   "fork_ratio"), all in turns; each server's own CPU time per burst
//   ("cpu_seconds", "fork_cpu_seconds").
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/loader.hpp"
#include "events/bus.hpp"
#include "mcp_server/elicitation.hpp"
#include "mcp_server/stdio_harness.hpp"
#include "runtime/runtime.hpp"
#include "support/bench_dir.hpp"
#include "util/async/runtime.hpp"
#include "util/id/uuid.hpp"
#include "util/process/child_process.hpp"

namespace {

using namespace kavo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mcp_server::testing::StdioHarness;

const bench::BenchDir& bench_dir() {
  static const bench::BenchDir dir("mcp-tasks");
  return dir;
}

// A fresh project folder for each benchmark: a run's store lives in it.
fs::path make_project(const std::string& name) {
  const fs::path root = bench_dir().path() / name;
  fs::create_directories(root / "pipelines");
  std::ofstream(root / "project.yml")
      << "name: bench\npolicy: {enabled: true, allow: ['echo *', 'sleep *'], deny: []}\n";
  std::ofstream(root / "pipelines" / "echo.yml")
      << "name: echo\nsteps:\n  - id: say\n    tool: execute_shell_command\n"
         "    args: {command: \"echo hi\"}\noutput: {step: say}\nexpose: {mcp: {}}\n";
  std::ofstream(root / "pipelines" / "nap.yml")
      << "name: nap\nsteps:\n  - id: nap\n    tool: execute_shell_command\n"
         "    args: {command: \"sleep 1\"}\nexpose: {mcp: {}}\n";
  return root;
}

// A server on a runtime built from the project, on the harness's own threads.
class Served {
 public:
  explicit Served(const std::string& name) : harness_(4) {
    const fs::path project = make_project(name);
    auto loaded = config::load_project(project);
    if (!loaded) std::abort();
    runtime::RuntimeBuilder builder(std::move(*loaded), project,
                                    connectors::RouterInProcess::Absent);
    auto built = std::move(builder).build(runtime::McpInput{}, harness_.async().executor());
    if (!built) std::abort();
    runtime_ = std::make_shared<const runtime::Runtime>(std::move(*built));
    harness_.start(runtime_);
  }

  StdioHarness& harness() { return harness_; }
  const runtime::Runtime& runtime() const { return *runtime_; }

  nlohmann::json read() {
    auto line = harness_.read_line(std::chrono::seconds(60));
    if (!line) std::abort();
    return nlohmann::json::parse(*line);
  }

  void write(const std::string& text) { harness_.write(text); }

  // Writes one request and reads lines up to its answer.
  nlohmann::json call(const nlohmann::json& request) {
    harness_.write_line(request.dump());
    for (;;) {
      auto message = read();
      if (message.contains("id") && message["id"] == request["id"]) return message;
    }
  }

  double round_trip_seconds(const nlohmann::json& request) {
    const auto start = Clock::now();
    auto answer = call(request);
    if (answer.contains("error")) std::abort();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  StdioHarness harness_;
  std::shared_ptr<const runtime::Runtime> runtime_;
};

nlohmann::json request(int id, std::string method, nlohmann::json params = nullptr) {
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

nlohmann::json task_call(int id, const std::string& tool) {
  return request(id, "tools/call", {{"name", tool}, {"task", nlohmann::json::object()}});
}

void BM_TaskReadsAgainstPing(benchmark::State& state) {
  Served served("reads");
  int id = 0;
  auto created = served.call(task_call(++id, "echo"));
  const std::string task_id = created["result"]["task"]["taskId"];
  const nlohmann::json of_task = {{"taskId", task_id}};
  // Waits for completion.
  if (served.call(request(++id, "tasks/result", of_task)).contains("error")) std::abort();

  double ping = 0, get = 0, ping_again = 0, result = 0;
  for (auto _ : state) {
    ping += served.round_trip_seconds(request(++id, "ping"));
    get += served.round_trip_seconds(request(++id, "tasks/get", of_task));
    ping_again += served.round_trip_seconds(request(++id, "ping"));
    result += served.round_trip_seconds(request(++id, "tasks/result", of_task));
  }
  const auto per = static_cast<double>(state.iterations());
  state.counters["ping_us"] = ping * 1e6 / per;
  state.counters["get_ratio"] = get / ping;
  state.counters["result_ratio"] = result / ping_again;
  (void)served.harness().finish();
}

// `kavo mcp serve` of one build on a project of its own, spoken to through
// plain blocking pipes.
class CommandServer {
 public:
  CommandServer(const std::string& kavo, const fs::path& project) {
    util::SpawnOptions options;
    options.program = kavo;
    options.args = {"mcp", "serve", "-d", project.string()};
    options.stderr_mode = util::StdioMode::Null;
    auto child = util::ChildProcess::spawn(options);
    if (!child) std::abort();
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    // Answered once the server reads its input.
    write(request(0, "ping").dump() + "\n");
    (void)read();
  }
  ~CommandServer() {
    in_.reset();
    util::CurrentThreadRuntime runtime;
    (void)runtime.block_on(child_->wait());
  }
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  void write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t put = ::write(in_.get(), text.data(), text.size());
      if (put <= 0) std::abort();
      text.remove_prefix(static_cast<std::size_t>(put));
    }
  }

  // The server's own CPU time so far (user and system, its children not
  // counted): what starting shells costs the server itself.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(child_->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // Fields 3 to 13, then utime and stime (in clock ticks).
    for (int i = 3; i <= 13; ++i) fields >> field;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  nlohmann::json read() {
    for (;;) {
      const auto end = pending_.find('\n');
      if (end != std::string::npos) {
        auto message = nlohmann::json::parse(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        return message;
      }
      char buffer[65536];
      const ssize_t got = ::read(out_.get(), buffer, sizeof buffer);
      if (got <= 0) std::abort();
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  std::optional<util::ChildProcess> child_;
  util::UniqueFd in_;
  util::UniqueFd out_;
  std::string pending_;
};

std::string this_build_kavo() {
  if (const char* dir = std::getenv("KAVO_BUILD_DIR")) return std::string(dir) + "/kavo";
  return KAVO_BINARY_DIR "/kavo";
}

// Creates `count` nap tasks in one write and waits, with tasks/result, until
// the last has completed.
template <typename Server>
double burst_seconds(Server& server, int count, int& id) {
  const auto start = Clock::now();
  std::string burst;
  for (int i = 0; i < count; ++i) burst += task_call(++id, "nap").dump() + "\n";
  server.write(burst);
  std::vector<std::string> task_ids;
  while (static_cast<int>(task_ids.size()) < count) {
    nlohmann::json message = server.read();
    if (message.contains("error")) std::abort();
    if (message.contains("result")) task_ids.push_back(message["result"]["task"]["taskId"]);
  }
  std::string waits;
  const int first_wait = id + 1;
  for (const auto& task_id : task_ids) {
    waits += request(++id, "tasks/result", {{"taskId", task_id}}).dump() + "\n";
  }
  server.write(waits);
  for (int answered = 0; answered < count;) {
    nlohmann::json message = server.read();
    if (!message.contains("id") || !message["id"].is_number()) continue;
    if (message["id"].get<int>() < first_wait) continue;
    if (message.contains("error") || message["result"]["isError"] != false) std::abort();
    ++answered;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_HundredTasksThisBuildAgainstBaseline(benchmark::State& state) {
  const char* baseline_dir = std::getenv("KAVO_BASELINE_BUILD_DIR");
  if (baseline_dir == nullptr) {
    state.SkipWithError("KAVO_BASELINE_BUILD_DIR names no build folder");
    return;
  }
  CommandServer ours(this_build_kavo(), make_project("pair-this"));
  CommandServer theirs(std::string(baseline_dir) + "/kavo", make_project("pair-baseline"));
  int our_id = 0, their_id = 0;
  double our_total = 0, their_total = 0;
  for (auto _ : state) {
    our_total += burst_seconds(ours, 100, our_id);
    their_total += burst_seconds(theirs, 100, their_id);
  }
  const auto per = static_cast<double>(state.iterations());
  state.counters["seconds"] = our_total / per;
  state.counters["baseline_seconds"] = their_total / per;
  state.counters["ratio"] = our_total / their_total;
}

// Starts `count` `bash -c 'sleep 1'` with posix_spawn at once and waits for them all.
double bare_spawn_seconds(int count) {
  const auto start = Clock::now();
  std::string bash = "bash", dash_c = "-c", script = "sleep 1";
  char* argv[] = {bash.data(), dash_c.data(), script.data(), nullptr};
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "bash", nullptr, nullptr, argv, environ) != 0) std::abort();
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) std::abort();
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_HundredTasksAgainstBareSpawns(benchmark::State& state) {
  CommandServer ours(this_build_kavo(), make_project("spawn-this"));
  std::optional<CommandServer> forking;
  if (const char* baseline_dir = std::getenv("KAVO_BASELINE_BUILD_DIR")) {
    forking.emplace(std::string(baseline_dir) + "/kavo", make_project("spawn-baseline"));
  }
  int our_id = 0, their_id = 0;
  double our_total = 0, bare_total = 0, fork_total = 0;
  const double our_cpu = ours.cpu_seconds();
  const double fork_cpu = forking ? forking->cpu_seconds() : 0;
  for (auto _ : state) {
    bare_total += bare_spawn_seconds(100);
    our_total += burst_seconds(ours, 100, our_id);
    if (forking) fork_total += burst_seconds(*forking, 100, their_id);
  }
  const auto per = static_cast<double>(state.iterations());
  state.counters["seconds"] = our_total / per;
  state.counters["bare_seconds"] = bare_total / per;
  state.counters["ratio"] = our_total / bare_total;
  state.counters["cpu_seconds"] = (ours.cpu_seconds() - our_cpu) / per;
  if (forking) {
    state.counters["fork_seconds"] = fork_total / per;
    state.counters["fork_ratio"] = fork_total / bare_total;
    state.counters["fork_cpu_seconds"] = (forking->cpu_seconds() - fork_cpu) / per;
  }
}

void BM_HundredSleepingTasksAgainstOne(benchmark::State& state) {
  Served served("naps");
  int id = 0;
  double hundred = 0, one = 0;
  for (auto _ : state) {
    one += burst_seconds(served, 1, id);
    hundred = std::max(hundred, burst_seconds(served, 100, id));
  }
  const auto per = static_cast<double>(state.iterations());
  state.counters["seconds"] = hundred;
  state.counters["one_seconds"] = one / per;
  state.counters["ratio"] = hundred / (one / per);
  (void)served.harness().finish();
}

void BM_ElicitationAgainstTwoPings(benchmark::State& state) {
  Served served("elicit");
  auto& harness = served.harness();
  // Lives as long as the harness's runtime, as the server's does.
  auto channel = mcp_server::start_elicitation_channel(std::string(mcp_server::kElicitationChannel),
                                                       harness.link(), served.runtime().bus,
                                                       harness.async().executor());
  int id = 0;
  served.call(request(++id, "initialize",
                      {{"protocolVersion", "2025-06-18"},
                       {"capabilities", {{"elicitation", nlohmann::json::object()}}},
                       {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}));
  util::CurrentThreadRuntime publisher;

  double ours = 0, pings = 0, appends = 0;
  for (auto _ : state) {
    pings += served.round_trip_seconds(request(++id, "ping"));
    pings += served.round_trip_seconds(request(++id, "ping"));
    const auto appended = Clock::now();
    const std::string scratch = "bench-appends";
    for (events::EventKind kind : {events::EventKind(events::ApprovalRequested{
                                       "ap", scratch, "run it", std::nullopt, "nobody"}),
                                   events::EventKind(events::ApprovalGranted{
                                       "ap", scratch, "mcp_elicitation", std::nullopt})}) {
      auto event = events::Event::create(scratch, kind, "bench");
      if (!publisher.block_on(served.runtime().store->append(event))) std::abort();
    }
    appends += std::chrono::duration<double>(Clock::now() - appended).count();

    const auto start = Clock::now();
    auto correlation = util::Uuid::new_v4();
    auto answers = served.runtime().bus->subscribe_correlation(correlation);
    auto asked = events::Event::create(
        "bench-run",
        events::ApprovalRequested{"ap-" + std::to_string(id), "bench-run", "run it", std::nullopt,
                                  std::string(mcp_server::kElicitationChannel)},
        "orchestrator");
    asked.correlation_id = correlation;
    if (!publisher.block_on(served.runtime().bus->publish(asked))) std::abort();
    auto create = served.read();
    if (create["method"] != "elicitation/create") std::abort();
    harness.write_line(
        nlohmann::json{{"jsonrpc", "2.0"},
                       {"id", create["id"]},
                       {"result", {{"action", "accept"}, {"content", {{"decision", "approve"}}}}}}
            .dump());
    for (;;) {
      auto event = answers.recv_blocking_for(std::chrono::seconds(30));
      if (!event) std::abort();
      if ((*event)->kind.get_if<events::ApprovalGranted>()) break;
      if ((*event)->kind.get_if<events::ApprovalDenied>()) std::abort();
    }
    ours += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["ratio"] = ours / pings;
  state.counters["ratio_with_appends"] = ours / (pings + appends);
  (void)harness.finish();
}

}  // namespace

BENCHMARK(BM_TaskReadsAgainstPing)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_HundredSleepingTasksAgainstOne)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_HundredTasksThisBuildAgainstBaseline)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();
BENCHMARK(BM_HundredTasksAgainstBareSpawns)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();
BENCHMARK(BM_ElicitationAgainstTwoPings)->Unit(benchmark::kMicrosecond)->Iterations(500);

BENCHMARK_MAIN();
