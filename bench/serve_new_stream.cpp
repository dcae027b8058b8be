// A new stream beside backlogs in serve mode: more streams than the router has
// run slots, each holding a backlog of runs, every slot busy; then a request
// on a stream the router has not seen. Its wait until its run starts is the
// iteration's time, and `wait_per_run` sets it against one run's time (runs
// take 0.5 to 1.5 times `run_ms`, so that they do not end in waves). A router
// that gave every freed slot to the backlogs first would make it wait for
// them all: `backlog_runs_per_slot` runs' time.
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
constexpr auto kRunTime = 100ms;
constexpr int kStreams = static_cast<int>(kavo::handlers::kMaxRunsInFlight) + 6;
constexpr int kBacklog = 20;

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
  kavo::runtime::RuntimeBuilder builder(std::move(project), root);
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
        if (!co_await rt.store->append(chat_request(prefix + std::to_string(stream)))) {
          std::abort();
        }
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
  for (auto _ : state) {
    const std::string prefix = "r" + std::to_string(round++) + "-";
    const auto from = bench_runtime().block_on(rt->store->max_global_seq()).value();
    stage_backlogs(*rt, prefix, layout);
    const std::string fresh = prefix + "new";
    auto started = rt->bus->subscribe_where(
        [fresh](const Event& event) {
          return event.stream_id == fresh &&
                 event.kind.get_if<kavo::events::WorkflowStarted>() != nullptr;
        },
        1);
    auto router = kavo::handlers::EventRouter::start(bench_runtime().executor(), rt,
                                                     std::set<std::string>{"chat"}, from, quiet);
    const double waited = bench_runtime().block_on([&]() -> asio::awaitable<double> {
      // Every slot busy, every stream with a backlog, the runs out of step.
      asio::steady_timer settle(co_await asio::this_coro::executor, 2 * kRunTime);
      co_await settle.async_wait(asio::use_awaitable);
      const auto asked = std::chrono::steady_clock::now();
      if (!co_await rt->bus->publish(chat_request(fresh))) std::abort();
      if (!co_await started.recv_for(120s)) std::abort();
      co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    }());
    state.SetIterationTime(waited);
    longest = std::max(longest, waited);
    (void)bench_runtime().block_on(router->stop());
  }
  const double run_s = std::chrono::duration<double>(kRunTime).count();
  state.counters["run_ms"] = run_s * 1000;
  state.counters["longest_wait_ms"] = longest * 1000;
  state.counters["wait_per_run"] = longest / run_s;
  state.counters["backlog_runs_per_slot"] = static_cast<double>(kStreams) * kBacklog /
                                            static_cast<double>(kavo::handlers::kMaxRunsInFlight);
}
BENCHMARK(BM_NewStreamBesideBacklogs)
    ->ArgName("interleaved")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
