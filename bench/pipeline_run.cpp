// A pipeline run against its natural limit, in one run on temporary stores.
// Runs: one level of N write_memory tool steps through run_pipeline (a stream
// given, as the router runs them). Appends: the very events such a run records
// (kinds, streams and payloads copied from one recorded run, fresh ids and
// stream names per iteration) published through EventBus::publish from N
// concurrent tasks on a fresh store. What lies between the two is the cost of
// the run itself: templates, judging, the executor, the tasks and their joins.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/pipeline.hpp"
#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "handlers/run_pipeline.hpp"
#include "runtime/runtime.hpp"
#include "support/bench_dir.hpp"
#include "util/async/oneshot.hpp"
#include "util/async/runtime.hpp"

namespace {

namespace asio = boost::asio;
using kavo::events::Event;
using kavo::events::EventBus;
using kavo::events::store::EventStorePtr;

const std::filesystem::path& bench_dir() {
  static const kavo::bench::BenchDir dir("pipeline");
  return dir.path();
}

kavo::util::CurrentThreadRuntime& bench_runtime() {
  static kavo::util::CurrentThreadRuntime runtime;
  return runtime;
}

EventStorePtr fresh_store(const std::string& name) {
  auto opened = kavo::events::store::open_store(
      kavo::events::store::StoreBackend::Sqlite{bench_dir() / (name + ".db")});
  if (!opened) std::abort();
  return std::move(*opened);
}

std::string level_of(int steps) {
  std::string text = "name: wide\nsteps:\n";
  for (int i = 0; i < steps; ++i) {
    const std::string n = std::to_string(i);
    text += "  - {id: s" + n + ", tool: write_memory, args: {key: k" + n +
            ", content: \"value number " + n + "\"}}\n";
  }
  return text;
}

// A runtime over its own store whose project holds the one-level pipeline.
std::unique_ptr<kavo::runtime::Runtime> runtime_with_level(int steps, const std::string& name) {
  const auto root = bench_dir() / ("project-" + name);
  std::filesystem::create_directories(root);
  kavo::config::LoadedProject project;
  project.config.name = "bench";
  auto pipeline = kavo::config::read_pipeline_config(level_of(steps));
  if (!pipeline) std::abort();
  project.pipelines.emplace(pipeline->name, *pipeline);
  kavo::runtime::RuntimeBuilder builder(std::move(project), root,
                                        kavo::connectors::RouterInProcess::Absent);
  builder.store = fresh_store(name);
  auto built = bench_runtime().block_on(
      [&]() -> asio::awaitable<std::expected<kavo::runtime::Runtime, std::string>> {
        co_return std::move(builder).build({}, bench_runtime().executor());
      }());
  if (!built) std::abort();
  return std::make_unique<kavo::runtime::Runtime>(std::move(*built));
}

void run_once(const kavo::runtime::Runtime& rt, const std::string& stream) {
  auto request = kavo::handlers::PipelineRunRequest::make("wide", {});
  request.stream_id = stream;
  auto result = bench_runtime().block_on(kavo::handlers::run_pipeline(std::move(request), rt));
  if (!result || !result->success) std::abort();
}

// The events one run of `steps` steps records, on streams named after "tmpl".
const std::vector<Event>& recorded_run(int steps) {
  static std::map<int, std::vector<Event>> made;
  if (auto it = made.find(steps); it != made.end()) return it->second;
  auto rt = runtime_with_level(steps, "template-" + std::to_string(steps));
  run_once(*rt, "tmpl");
  auto events = bench_runtime().block_on(rt->store->read_all(0, 1'000'000));
  if (!events) std::abort();
  return made.emplace(steps, std::move(*events)).first->second;
}

void BM_PipelineRun(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  auto rt = runtime_with_level(steps, "run-" + std::to_string(steps));
  int n = 0;
  for (auto _ : state) run_once(*rt, "run-" + std::to_string(++n));
  state.SetItemsProcessed(state.iterations() * steps);
}
BENCHMARK(BM_PipelineRun)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

asio::awaitable<void> publish_all(std::shared_ptr<EventBus> bus, std::vector<Event> events) {
  for (auto& event : events) {
    if (!co_await bus->publish(std::move(event))) std::abort();
  }
}

// The recorded events, renamed onto `stream`, published from `tasks` tasks at
// once, each taking its own contiguous share in recorded order.
asio::awaitable<void> publish_concurrently(std::shared_ptr<EventBus> bus,
                                           const std::vector<Event>& recorded,
                                           const std::string& stream, int tasks) {
  std::vector<std::vector<Event>> shares(static_cast<std::size_t>(tasks));
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    Event copy = recorded[i];
    copy.id = kavo::util::Uuid::new_v4();
    copy.sequence = 0;
    if (copy.stream_id.starts_with("tmpl")) copy.stream_id = stream + copy.stream_id.substr(4);
    shares[i * shares.size() / recorded.size()].push_back(std::move(copy));
  }
  auto done = std::make_shared<kavo::util::OneShot>();
  auto left = std::make_shared<int>(tasks);
  auto executor = co_await asio::this_coro::executor;
  for (auto& share : shares) {
    asio::co_spawn(executor, publish_all(bus, std::move(share)), [done, left](std::exception_ptr) {
      if (--*left == 0) done->set();
    });
  }
  co_await done->wait();
}

void BM_SameEventsPublished(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  const auto& recorded = recorded_run(steps);
  auto bus = std::make_shared<EventBus>(fresh_store("publish-" + std::to_string(steps)));
  int n = 0;
  for (auto _ : state) {
    bench_runtime().block_on(
        publish_concurrently(bus, recorded, "base-" + std::to_string(++n), steps));
  }
  state.SetItemsProcessed(state.iterations() * steps);
  state.counters["events"] = static_cast<double>(recorded.size());
}
BENCHMARK(BM_SameEventsPublished)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
