// Serve-mode routing and fork-resume against their natural limits, in one run.
// Router: the time from an append through a second store connection (as
// another process writes) to the run's WorkflowStarted seen by a subscriber,
// with a 20 ms watcher poll; against the same append reaching a plain
// subscriber through the watcher alone. 200 requests each; medians reported as
// counters. Resume: resume_pipeline of a parent with 10 frozen tool steps of
// 1000 detail events each, against reading those streams and appending the
// same events through EventStore::append.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "config/pipeline.hpp"
#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "events/store/watcher.hpp"
#include "handlers/event_router.hpp"
#include "handlers/resume_pipeline.hpp"
#include "runtime/runtime.hpp"
#include "support/bench_dir.hpp"
#include "util/async/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kavo::events::Event;
using kavo::events::store::EventStorePtr;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 200;
constexpr int kFrozenSteps = 10;
constexpr int kDetailEvents = 1000;

// Created on first use and shared by the benchmarks, each of which keeps its database under its
// own name inside it.
const std::filesystem::path& bench_dir() {
  static const kavo::bench::BenchDir dir("router");
  return dir.path();
}

// The runtimes, watchers and router are started on this instance's executor, and the benchmarks
// wait through its block_on, so they all have to use the same one.
kavo::util::CurrentThreadRuntime& bench_runtime() {
  static kavo::util::CurrentThreadRuntime runtime;
  return runtime;
}

// Each call opens the file anew. Calling it twice with one path gives a reader and a separate
// writer, which is how the benchmarks imitate a second process.
EventStorePtr open(const std::filesystem::path& file) {
  auto opened = kavo::events::store::open_store(kavo::events::store::StoreBackend::Sqlite{file});
  if (!opened) std::abort();
  return std::move(*opened);
}

// Builds a runtime around a single pipeline given as text, without project files on disk. The
// pipeline is registered under the name inside the text, such as "noop", and requests must use
// that name, not `name`, which only picks the directory.
std::shared_ptr<const kavo::runtime::Runtime> runtime_over(const std::string& name,
                                                           const std::string& pipeline_text) {
  const auto root = bench_dir() / name;
  std::filesystem::create_directories(root);
  kavo::config::LoadedProject project;
  project.config.name = "bench";
  auto pipeline = kavo::config::read_pipeline_config(pipeline_text);
  if (!pipeline) std::abort();
  project.pipelines.emplace(pipeline->name, *pipeline);
  kavo::runtime::RuntimeBuilder builder(std::move(project), root,
                                        kavo::connectors::RouterInProcess::Absent);
  // The store is set by hand, before build() consumes the builder, so that its path is known and
  // other connections can open the same file.
  builder.store = open(root / "events.db");
  auto built = std::move(builder).build({}, bench_runtime().executor());
  if (!built) std::abort();
  return std::make_shared<const kavo::runtime::Runtime>(std::move(*built));
}

// Needs at least one sample. For an even count it takes the upper of the two middle values: with
// 200 samples, index 100 after sorting.
double median_ms(std::vector<Clock::duration> samples) {
  std::ranges::sort(samples);
  return std::chrono::duration<double, std::milli>(samples[samples.size() / 2]).count();
}

// Appends `event` through `writer` and waits until `subscription` yields an
// event of `kind` on the event's stream; the time between the two.
asio::awaitable<Clock::duration> latency(EventStorePtr writer,
                                         kavo::events::Subscription& subscription, Event event,
                                         std::string_view kind) {
  const std::string stream = event.stream_id;
  const auto start = Clock::now();
  if (!co_await writer->append(event)) std::abort();
  for (;;) {
    // The ten seconds apply to each wait for an event, not to the whole search. Running out aborts
    // the program, so a lost event cannot pass as a slow sample.
    auto next = co_await subscription.recv_for(10s);
    if (!next) std::abort();
    // Both tests are needed. The request itself arrives on the same stream before the event looked
    // for, and events left over from an earlier request may still be queued under another stream
    // id.
    if ((*next)->stream_id == stream && (*next)->kind.type_name() == kind) break;
  }
  co_return Clock::now() - start;
}

// Each n gets its own stream, "req-0" to "req-199", which lets latency() tell the requests apart.
// The pipeline name has to match the one given to runtime_over() and to the router.
Event request(int n) {
  return Event::create("req-" + std::to_string(n),
                       kavo::events::PipelineRequested{"noop", {{"n", std::to_string(n)}}},
                       "connector:bench");
}

void BM_RouterRequestToWorkflowStarted(benchmark::State& state) {
  auto rt = runtime_over("router", "name: noop\nsteps: []\n");
  auto writer = open(bench_dir() / "router" / "events.db");
  // Subscribing comes before the watcher starts and before the first append, so no event can pass
  // unseen.
  auto subscription = rt->bus->subscribe();
  auto watcher = kavo::events::store::StoreWatcher::start(bench_runtime().executor(), rt->store,
                                                          rt->bus, {20ms, 256, 16});
  // The runs print to standard error, which keeps their lines out of the benchmark report on
  // standard output.
  kavo::util::StdoutWriter quiet(STDERR_FILENO);
  // The router is given the highest sequence present before the first request, so that the
  // requests appended below all lie after its starting point.
  const std::uint64_t from = bench_runtime().block_on(rt->store->max_global_seq()).value();
  auto router = kavo::handlers::EventRouter::start(bench_runtime().executor(), rt,
                                                   std::set<std::string>{"noop"}, from, quiet);
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    for (int n = 0; n < kRequests; ++n) {
      // The next request is appended only once the previous one has been seen to start, so the
      // samples measure single requests and not a growing queue.
      samples.push_back(
          bench_runtime().block_on(latency(writer, subscription, request(n), "WorkflowStarted")));
    }
  }
  state.counters["median_ms"] = median_ms(std::move(samples));
  // The router is stopped before the watcher that feeds its bus. Both run on the shared runtime,
  // which outlives this function and serves the later benchmarks.
  bench_runtime().block_on(router->stop());
  bench_runtime().block_on(watcher.shutdown());
}
// One iteration already gives 200 samples; a second would reuse the same stream ids.
BENCHMARK(BM_RouterRequestToWorkflowStarted)->Iterations(1)->Unit(benchmark::kMillisecond);

// Uses the same watcher settings as the router benchmark but no router, and waits for the request
// event itself. The difference between the two medians is therefore what routing and starting the
// run add.
void BM_WatcherAppendToSubscriber(benchmark::State& state) {
  auto store = open(bench_dir() / "watcher.db");
  auto writer = open(bench_dir() / "watcher.db");
  auto bus = std::make_shared<kavo::events::EventBus>(store);
  auto subscription = bus->subscribe();
  auto watcher = kavo::events::store::StoreWatcher::start(bench_runtime().executor(), store, bus,
                                                          {20ms, 256, 16});
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    for (int n = 0; n < kRequests; ++n) {
      samples.push_back(
          bench_runtime().block_on(latency(writer, subscription, request(n), "PipelineRequested")));
    }
  }
  state.counters["median_ms"] = median_ms(std::move(samples));
  bench_runtime().block_on(watcher.shutdown());
}
BENCHMARK(BM_WatcherAppendToSubscriber)->Iterations(1)->Unit(benchmark::kMillisecond);

// Steps s0 to s9 do not depend on each other, and f depends on all ten. Resuming at f therefore
// leaves exactly those ten as frozen steps. `all` grows to "s0, s1, ..., s9", with the separator
// left out before the first id.
std::string wide_pipeline() {
  std::string text = "name: wide\nsteps:\n";
  std::string all;
  for (int i = 0; i < kFrozenSteps; ++i) {
    const std::string id = "s" + std::to_string(i);
    text += "  - {id: " + id + ", tool: write_memory, args: {key: " + id + ", content: v}}\n";
    all += (all.empty() ? "" : ", ") + id;
  }
  return text + "  - {id: f, tool: write_memory, args: {key: f, content: v}, depends_on: [" + all +
         "]}\n";
}

// Copies the template stream's rows into `stream` in one transaction: ten
// thousand appends one by one would dominate the set-up.
void bulk_copy(const std::filesystem::path& db_path, const std::string& from,
               const std::string& stream) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) std::abort();
  // The runtime's store has the same file open, so a held lock is waited for, up to five seconds,
  // instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* insert = nullptr;
  const char* sql =
      "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, "
      "correlation_id, causation_id, source, prev_hash, hash) SELECT lower(hex(randomblob(16))), "
      "?1, sequence, timestamp, kind_tag, data, correlation_id, causation_id, source, "
      "prev_hash, hash FROM events WHERE stream_id = ?2";
  if (sqlite3_prepare_v2(db, sql, -1, &insert, nullptr) != SQLITE_OK) std::abort();
  sqlite3_bind_text(insert, 1, stream.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert, 2, from.c_str(), -1, SQLITE_TRANSIENT);
  // A single step carries out the whole INSERT ... SELECT. It also reports SQLITE_DONE when the
  // source stream has no rows, so the template must be written first.
  if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

void append(const EventStorePtr& store, const std::string& stream, kavo::events::EventKind kind) {
  auto event = Event::create(stream, std::move(kind), "engine");
  if (!bench_runtime().block_on(store->append(event))) std::abort();
}

// The recorded parent: its run stream and ten detail streams of 1000 tool
// results each.
const std::string& parent_of(const std::shared_ptr<const kavo::runtime::Runtime>& rt) {
  static const std::string parent = [&] {
    const std::string stream = "pipeline-wide-parent";
    const auto db = rt->project_root / "events.db";
    for (int n = 0; n < kDetailEvents; ++n) {
      append(rt->store, "template",
             kavo::events::ToolCallCompleted{"call-" + std::to_string(n), "stored", "stored", false,
                                             1, false});
    }
    append(rt->store, stream, kavo::events::PipelineRequested{"wide", {}});
    // With the request, the run stream ends up with 21 events: a start and a completion for each
    // of s0 to s9. Step f gets none, so it is still to be done when the run is resumed.
    for (int i = 0; i < kFrozenSteps; ++i) {
      const std::string id = "s" + std::to_string(i);
      bulk_copy(db, "template", stream + ":step:" + id);
      append(rt->store, stream, kavo::events::WorkflowNodeStarted{id, "tool=write_memory"});
      append(rt->store, stream, kavo::events::WorkflowNodeCompleted{id, true});
    }
    return stream;
  }();
  return parent;
}

std::shared_ptr<const kavo::runtime::Runtime> resume_runtime() {
  // bench_dir() and bench_runtime() are first called, at the latest, while this static is being
  // initialised, so both are complete before it and are destroyed after it.
  static auto rt = runtime_over("resume", wide_pipeline());
  return rt;
}

void BM_ResumeTenFrozenSteps(benchmark::State& state) {
  auto rt = resume_runtime();
  const std::string& parent = parent_of(rt);
  kavo::util::StdoutWriter quiet(STDERR_FILENO);
  for (auto _ : state) {
    // Besides carrying over the frozen steps, each iteration really runs step f, so that step's
    // cost is part of the time. Recording the parent is not, as it happens before the loop.
    auto outcome =
        bench_runtime().block_on(kavo::handlers::resume_pipeline(*rt, parent, "f", quiet));
    if (!outcome || !outcome->result.success) std::abort();
  }
}
BENCHMARK(BM_ResumeTenFrozenSteps)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Appends 10,021 events one at a time: 21 from the run stream and 1,000 for each of ten steps. The
// strings are taken by value because the coroutine outlives the expression that creates it and
// must own them.
asio::awaitable<void> read_and_copy(EventStorePtr store, std::string parent, std::string fork) {
  auto run_stream = co_await store->read_stream(parent, 1);
  if (!run_stream) std::abort();
  for (auto event : *run_stream) {
    event.stream_id = fork;
    event.id = kavo::util::Uuid::new_v4();
    if (!co_await store->append(event)) std::abort();
  }
  for (int i = 0; i < kFrozenSteps; ++i) {
    // The suffix must match the stream names made in parent_of(), for example
    // "pipeline-wide-parent:step:s0".
    const std::string suffix = ":step:s" + std::to_string(i);
    auto details = co_await store->read_stream(parent + suffix, 1);
    if (!details) std::abort();
    for (auto event : *details) {
      event.stream_id = fork + suffix;
      event.id = kavo::util::Uuid::new_v4();
      if (!co_await store->append(event)) std::abort();
    }
  }
}

void BM_ReadAndAppendTheSameEvents(benchmark::State& state) {
  auto rt = resume_runtime();
  const std::string& parent = parent_of(rt);
  int n = 0;
  for (auto _ : state) {
    // The counter gives each iteration fresh target streams, "-copy-1" and then "-copy-2", so no
    // copy is appended to an earlier one.
    bench_runtime().block_on(
        read_and_copy(rt->store, parent, "pipeline-wide-copy-" + std::to_string(++n)));
  }
}
// The same iteration count, unit and clock as the resume benchmark, so that the two reported times
// can be compared directly.
BENCHMARK(BM_ReadAndAppendTheSameEvents)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
