// A new stream beside backlogs in serve mode: more streams than the router has
// run slots, each holding a backlog of runs, every slot busy; then a request
// on a stream the router has not seen. Its wait until its run starts is the
// iteration's time, and `wait_per_run` sets it against one run's time (runs
// take 0.5 to 1.5 times `run_ms`, so that they do not end in waves; on a busy
// machine the store's work between runs adds to that). `runs_started_ahead`
// counts the runs other streams started meanwhile, on average; `wait_per_run`
// is the worst wait against one run's time measured in the same iteration. A router that
// gave every freed slot to the backlogs first would make it wait for them all:
// `backlog_runs_per_slot` runs' time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/pipeline.hpp"
#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "handlers/event_router.hpp"
#include "runtime/action_executor.hpp"
#include "runtime/runtime.hpp"
#include "support/bench_dir.hpp"
#include "util/async/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kavo::events::Event;

constexpr const char* kPipeline =
    "name: chat\nsteps:\n  - {id: a, tool: write_memory, args: {key: k, content: v}}\n";
// Long enough that runs end one at a time even on a busy machine: a router
// that gave a single freed slot to the backlogs first shows only then.
constexpr auto kRunTime = 20s;
constexpr int kStreams = static_cast<int>(kavo::handlers::kMaxRunsInFlight) + 6;
constexpr int kBacklog = 5;

// Every tool call takes between half and one and a half run times.
class SlowExecutor final : public kavo::runtime::ActionExecutor {
 public:
  asio::awaitable<kavo::runtime::ToolOutcome> execute(
      std::string, std::string, const kavo::runtime::ToolCallContext&,
      std::optional<kavo::engine::tools::Intention>) override {
    const auto n = calls_.fetch_add(1);
    const auto length = kRunTime / 2 + kRunTime * ((n * 37) % 64) / 64;
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
    co_return kavo::runtime::ToolOutcome::success("ok");
  }

 private:
  std::atomic<std::uint64_t> calls_{0};
};

const std::filesystem::path& bench_dir() {
  static const kavo::bench::BenchDir dir("serve_new_stream");
  return dir.path();
}

kavo::util::CurrentThreadRuntime& bench_runtime() {
  static kavo::util::CurrentThreadRuntime runtime;
  return runtime;
}

std::shared_ptr<const kavo::runtime::Runtime> runtime_in(const std::string& name) {
  const auto root = bench_dir() / name;
  std::filesystem::create_directories(root);
  kavo::config::LoadedProject project;
  project.config.name = "bench";
  auto pipeline = kavo::config::read_pipeline_config(kPipeline);
  if (!pipeline) std::abort();
  project.pipelines.emplace(pipeline->name, *pipeline);
  kavo::runtime::RuntimeBuilder builder(std::move(project), root,
                                        kavo::connectors::RouterInProcess::Absent);
  auto store = kavo::events::store::open_store(
      kavo::events::store::StoreBackend::Sqlite{root / "events.db"});
  if (!store) std::abort();
  builder.store = std::move(*store);
  builder.executor = std::make_shared<SlowExecutor>();
  auto built = std::move(builder).build({}, bench_runtime().executor());
  if (!built) std::abort();
  return std::make_shared<const kavo::runtime::Runtime>(std::move(*built));
}

Event chat_request(std::string stream) {
  return Event::create(std::move(stream), kavo::events::PipelineRequested{"chat", {}},
                       "connector:bench");
}

enum class Layout { StreamByStream = 0, Interleaved = 1 };

// The backlogs as the log holds them: each stream's together, or taken in turns.
void stage_backlogs(const kavo::runtime::Runtime& rt, const std::string& prefix, Layout layout) {
  bench_runtime().block_on([&]() -> asio::awaitable<void> {
    for (int outer = 0; outer < (layout == Layout::StreamByStream ? kStreams : kBacklog); ++outer) {
      for (int inner = 0; inner < (layout == Layout::StreamByStream ? kBacklog : kStreams);
           ++inner) {
        const int stream = layout == Layout::StreamByStream ? outer : inner;
        auto event = chat_request(prefix + std::to_string(stream));
        if (!co_await rt.store->append(event)) std::abort();
      }
    }
  }());
}

void BM_NewStreamBesideBacklogs(benchmark::State& state) {
  const auto layout = static_cast<Layout>(state.range(0));
  auto rt = runtime_in("layout_" + std::to_string(state.range(0)));
  kavo::util::StdoutWriter quiet(STDERR_FILENO);
  int round = 0;
  double longest = 0;
  double worst_ratio = 0;
  double slowest_run = 0;
  std::size_t ahead = 0;  // runs started between the new request and its run, in all
  for (auto _ : state) {
    const std::string prefix = "r" + std::to_string(round++) + "-";
    const auto from = bench_runtime().block_on(rt->store->max_global_seq()).value();
    stage_backlogs(*rt, prefix, layout);
    const std::string fresh = prefix + "new";
    auto started = rt->bus->subscribe_where(
        [](const Event& event) {
          return event.kind.get_if<kavo::events::WorkflowStarted>() != nullptr;
        },
        4096);
    auto router = kavo::handlers::EventRouter::start(bench_runtime().executor(), rt,
                                                     std::set<std::string>{"chat"}, from, quiet);
    struct Measured {
      double waited = 0;    // seconds from the new request to its run's start
      double run_time = 0;  // seconds one run took, slot to slot, as the machine ran them
    };
    const Measured measured = bench_runtime().block_on([&]() -> asio::awaitable<Measured> {
      // Every slot busy and cycled once, every stream with a backlog, the runs
      // out of step. One run's time is then how long all slots take to start
      // another run each: the nominal length plus the machine's own work.
      constexpr std::size_t kSlots = kavo::handlers::kMaxRunsInFlight;
      std::chrono::steady_clock::time_point cycle_began;
      for (std::size_t seen = 0; seen < 2 * kSlots; ++seen) {
        if (!co_await started.recv_for(120s)) std::abort();
        if (seen + 1 == kSlots) cycle_began = std::chrono::steady_clock::now();
      }
      Measured out;
      const auto asked = std::chrono::steady_clock::now();
      out.run_time = std::chrono::duration<double>(asked - cycle_began).count();
      if (!co_await rt->bus->publish(chat_request(fresh))) std::abort();
      for (;;) {
        auto next = co_await started.recv_for(120s);
        if (!next) std::abort();
        if ((*next)->stream_id == fresh) break;
        ++ahead;
      }
      out.waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
      co_return out;
    }());
    state.SetIterationTime(measured.waited);
    longest = std::max(longest, measured.waited);
    worst_ratio = std::max(worst_ratio, measured.waited / measured.run_time);
    slowest_run = std::max(slowest_run, measured.run_time);
    (void)bench_runtime().block_on(router->stop());
  }
  state.counters["nominal_run_ms"] = std::chrono::duration<double>(kRunTime).count() * 1000;
  state.counters["run_ms"] = slowest_run * 1000;
  state.counters["longest_wait_ms"] = longest * 1000;
  state.counters["wait_per_run"] = worst_ratio;
  state.counters["runs_started_ahead"] =
      static_cast<double>(ahead) / static_cast<double>(state.iterations());
  state.counters["backlog_runs_per_slot"] = static_cast<double>(kStreams) * kBacklog /
                                            static_cast<double>(kavo::handlers::kMaxRunsInFlight);
}
BENCHMARK(BM_NewStreamBesideBacklogs)
    ->ArgName("interleaved")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
