// Serve-mode throughput against its natural limit, in one run. The router
// takes requests that wait in the log (appended before it starts, on streams of
// their own) and runs a one-step tool pipeline for each until every request has
// its PipelineCompleted; against the same runs started by run_pipeline
// directly, as many at once as the router allows, each followed by the
// completion serve records. Then the catch-up of ten
// thousand waiting requests, with the growth of the resident set reported
// next to that of the thousand: a router that queued the log in memory grows
// with the backlog. Last, backlogs of 300, 1 200 and 10 000 requests on one
// stream: a check per request that read the stream would make them quadratic.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/pipeline.hpp"
#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "handlers/event_router.hpp"
#include "handlers/run_pipeline.hpp"
#include "runtime/runtime.hpp"
#include "support/bench_dir.hpp"
#include "util/async/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kavo::events::Event;

constexpr const char* kPipeline =
    "name: trivial\nsteps:\n  - {id: a, tool: write_memory, args: {key: k, content: v}}\n";

const std::filesystem::path& bench_dir() {
  static const kavo::bench::BenchDir dir("serve_throughput");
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
  auto built = std::move(builder).build({}, bench_runtime().executor());
  if (!built) std::abort();
  return std::make_shared<const kavo::runtime::Runtime>(std::move(*built));
}

// Kilobytes of the process's resident set (`field` "VmRSS:").
long rss_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::string(field).size());
  }
  return 0;
}

enum class Streams { OneEach, Shared };

// Appends `count` requests as the log they wait in: one stream each, or all on one.
void stage_requests(const kavo::runtime::Runtime& rt, const std::string& prefix, int count,
                    Streams streams) {
  bench_runtime().block_on([&]() -> asio::awaitable<void> {
    for (int n = 0; n < count; ++n) {
      auto stream = streams == Streams::Shared ? prefix + "chat" : prefix + std::to_string(n);
      auto event = Event::create(std::move(stream), kavo::events::PipelineRequested{"trivial", {}},
                                 "connector:bench");
      if (!co_await rt.store->append(event)) std::abort();
    }
  }());
}

// The router over `count` waiting requests until each has its completion.
void serve_waiting(benchmark::State& state, const std::string& name,
                   Streams streams = Streams::OneEach) {
  const int count = static_cast<int>(state.range(0));
  auto rt = runtime_in(name);
  kavo::util::StdoutWriter quiet(STDERR_FILENO);
  int round = 0;
  long growth_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto from = bench_runtime().block_on(rt->store->max_global_seq()).value();
    stage_requests(*rt, "r" + std::to_string(round++) + "-", count, streams);
    auto completions = rt->bus->subscribe_where(
        [](const Event& event) {
          return event.kind.get_if<kavo::events::PipelineCompleted>() != nullptr;
        },
        static_cast<std::size_t>(count));
    const long before = rss_kb("VmRSS:");
    state.ResumeTiming();
    auto router = kavo::handlers::EventRouter::start(bench_runtime().executor(), rt,
                                                     std::set<std::string>{"trivial"}, from, quiet);
    bench_runtime().block_on([&]() -> asio::awaitable<void> {
      for (int done = 0; done < count; ++done) {
        auto next = co_await completions.recv_for(60s);
        if (!next) std::abort();
        const auto& completed = *(*next)->kind.get_if<kavo::events::PipelineCompleted>();
        if (!completed.success) {
          std::fprintf(stderr, "run failed: %s\n", completed.error.value_or("").c_str());
          std::abort();
        }
        if (done % 256 == 0) growth_kb = std::max(growth_kb, rss_kb("VmRSS:") - before);
      }
    }());
    state.PauseTiming();
    (void)bench_runtime().block_on(router->stop());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["rss_growth_mb"] = static_cast<double>(growth_kb) / 1024.0;
}

void BM_ServeRunsWaitingRequests(benchmark::State& state) {
  serve_waiting(state, "serve");
}
BENCHMARK(BM_ServeRunsWaitingRequests)
    ->Arg(1000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One run as serve makes it: run_pipeline on the request's stream, then the
// completion serve records.
asio::awaitable<void> run_and_complete(std::shared_ptr<const kavo::runtime::Runtime> rt,
                                       kavo::handlers::PipelineRunRequest request,
                                       kavo::util::StdoutWriter& out) {
  const std::string stream = *request.stream_id;
  const kavo::util::Uuid correlation = request.correlation_id;
  auto result = co_await kavo::handlers::run_pipeline(std::move(request), *rt, out);
  if (!result || !result->success) std::abort();
  co_await kavo::handlers::EventRouter::publish_completion(
      rt->bus, stream, "trivial", true, result->final_output, std::nullopt, correlation);
}

// The same runs, each on a stream of its own, kMaxRunsInFlight at a time, each
// closed by the completion serve records for it.
void BM_RunPipelineDirectly(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto rt = runtime_in("direct");
  kavo::util::StdoutWriter quiet(STDERR_FILENO);
  int round = 0;
  for (auto _ : state) {
    const std::string prefix = "d" + std::to_string(round++) + "-";
    bench_runtime().block_on([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      for (int first = 0; first < count;
           first += static_cast<int>(kavo::handlers::kMaxRunsInFlight)) {
        const int last =
            std::min(count, first + static_cast<int>(kavo::handlers::kMaxRunsInFlight));
        std::vector<kavo::util::JoinHandle> runs;
        for (int n = first; n < last; ++n) {
          kavo::handlers::PipelineRunRequest request;
          request.pipeline = "trivial";
          request.stream_id = prefix + std::to_string(n);
          request.correlation_id = kavo::util::Uuid::new_v4();
          runs.push_back(
              kavo::util::spawn(executor, run_and_complete(rt, std::move(request), quiet)));
        }
        for (auto& run : runs) co_await run.join();
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RunPipelineDirectly)
    ->Arg(1000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ServeCatchesUpTenThousand(benchmark::State& state) {
  serve_waiting(state, "catch_up");
}
BENCHMARK(BM_ServeCatchesUpTenThousand)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A backlog on one stream runs one request after another: the time per
// request must not grow with the backlog (300 against 1 200), and ten
// thousand of them must run with the resident set as flat as for a thousand.
void BM_ServeCatchesUpOneStream(benchmark::State& state) {
  serve_waiting(state, "one_stream_" + std::to_string(state.range(0)), Streams::Shared);
}
BENCHMARK(BM_ServeCatchesUpOneStream)
    ->Arg(300)
    ->Arg(1200)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
