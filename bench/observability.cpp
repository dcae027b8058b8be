// The run-observability tools against their natural limits, in one run, on a
// 100 000-event store holding a 60-event run (20 on its own stream, 40 on two
// step sub-streams) spread among 2 000 other runs, plus a 5 000-event run:
// - kavo.runs.events (limit 50) through ObservabilityTools::call, against one
//   indexed SELECT of the run's rows through the SQLite wrapper plus
//   describe_event per row; and the same call paging through the whole log;
// - kavo.runs.get of the 5 000-event run, against read_stream of it;
// - a tail call of kavo.runs.events (since the last row but one) on the last
//   run of a chat stream of 1 800 and of 36 000 rows: the two within 2x.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/event_display.hpp"
#include "cli/observability/tools.hpp"
#include "events/event.hpp"
#include "events/event_json_read.hpp"
#include "events/store/factory.hpp"
#include "events/store/run_reads.hpp"
#include "util/async/runtime.hpp"
#include "util/sqlite/sqlite.hpp"

namespace {

namespace ev = kavo::events;
using ev::Event;
using nlohmann::json;

constexpr int kLogEvents = 100'000;
constexpr int kOtherRuns = 2'000;
constexpr int kTargetEvents = 60;
constexpr int kLongRunEvents = 5'000;
const std::string kTarget = "pipeline-target-1";
const std::string kLongRun = "pipeline-long-1";

class BenchDir {
 public:
  BenchDir() {
    // In memory when the machine has it: the fixture is 105 000 single-event
    // transactions, and what is measured is reading.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "kavo-bench-observability-XXXXXX").string();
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

ev::EventKind step_kind(int i) {
  if (i % 2 == 0) {
    return ev::ToolCallRequested{"execute_shell_command",
                                 "{\"command\":\"echo " + std::to_string(i) + "\"}",
                                 "call_" + std::to_string(i)};
  }
  return ev::ToolCallCompleted{"call_" + std::to_string(i - 1), "out", "out", false, 3, false};
}

// One event of a run: the first on the run's stream requests it, then a third
// on the run's stream and two thirds on its step sub-streams.
Event run_event(const std::string& run, int i) {
  if (i == 0) return Event::create(run, ev::PipelineRequested{"main", {{"n", "1"}}}, "cli");
  if (i % 3 == 0) {
    return Event::create(run, ev::WorkflowNodeStarted{"s" + std::to_string(i % 2), ""}, "engine");
  }
  return Event::create(run + ":step:s" + std::to_string(i % 2), step_kind(i), "engine");
}

struct Fixture {
  BenchDir dir;
  std::filesystem::path db;
  kavo::util::CurrentThreadRuntime runtime;
  ev::store::EventStorePtr store;
  std::shared_ptr<const kavo::runtime::Runtime> engine;

  Fixture() : db(dir.path() / "events.db") {
    auto opened = ev::store::open_store(ev::store::StoreBackend::Sqlite{db});
    if (!opened) std::abort();
    store = std::move(*opened);
    const int others = kLogEvents - kTargetEvents;
    int target = 0;
    for (int i = 0; i < others; ++i) {
      append(run_event("pipeline-main-" + std::to_string(i % kOtherRuns), i / kOtherRuns));
      // The run's events spread evenly over the log.
      if (i % (others / kTargetEvents) == 0 && target < kTargetEvents) {
        append(run_event(kTarget, target++));
      }
    }
    while (target < kTargetEvents) append(run_event(kTarget, target++));
    for (int i = 0; i < kLongRunEvents; ++i) {
      append(i == 0 ? run_event(kLongRun, 0)
                    : Event::create(kLongRun, ev::WorkflowNodeStarted{"s", ""}, "engine"));
    }
    auto built = std::make_shared<kavo::runtime::Runtime>();
    built->store = store;
    built->project = std::make_shared<kavo::config::LoadedProject>();
    engine = std::move(built);
  }

  void append(Event event) {
    if (!runtime.block_on(store->append(event))) std::abort();
  }
};

Fixture& fixture() {
  static Fixture made;
  return made;
}

void BM_RunsEventsTool(benchmark::State& state) {
  Fixture& f = fixture();
  kavo::cli::ObservabilityTools tools(f.engine, kavo::cli::ObservabilityScope::All);
  for (auto _ : state) {
    auto result = f.runtime.block_on(
        tools.call("kavo.runs.events", json{{"run_id", kTarget}, {"limit", 50}}));
    if (!result) std::abort();
    benchmark::DoNotOptimize(result);
  }
}
// Process CPU time: the store's work runs on the blocking pool, not this thread.
BENCHMARK(BM_RunsEventsTool)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

// The least the tool must do: the run's rows in one indexed SELECT, each read
// and described.
void BM_IndexedSelectAndDescribe(benchmark::State& state) {
  Fixture& f = fixture();
  auto db = kavo::util::sqlite::Connection::open(f.db);
  if (!db) std::abort();
  for (auto _ : state) {
    auto rows = db->prepare(
        "SELECT id, data FROM events WHERE stream_id = ?1 UNION ALL SELECT id, data FROM events "
        "WHERE stream_id >= ?2 AND stream_id < ?3 ORDER BY id LIMIT 50");
    if (!rows || !rows->bind_text(1, kTarget) || !rows->bind_text(2, kTarget + ":step:") ||
        !rows->bind_text(3, kTarget + ":step;")) {
      std::abort();
    }
    std::size_t described = 0;
    while (rows->step().value_or(false)) {
      Event event;
      if (!ev::parse_event_json_into(*rows->column_text_view(1), event)) std::abort();
      described += kavo::cli::describe_event(event).summary.size();
    }
    benchmark::DoNotOptimize(described);
  }
}
BENCHMARK(BM_IndexedSelectAndDescribe)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The whole-log paging the tool would do without the run read: 256 rows a page
// until 50 of the run's events are found.
void BM_WholeLogPaging(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto rows = f.runtime.block_on(ev::store::scan_run_with_global_seq(f.store, kTarget, 0, 50));
    if (!rows || rows->size() != 50) std::abort();
    std::size_t described = 0;
    for (const auto& [global, event] : *rows) {
      described += kavo::cli::describe_event(event).summary.size();
    }
    benchmark::DoNotOptimize(described);
  }
}
BENCHMARK(BM_WholeLogPaging)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunsGetTool(benchmark::State& state) {
  Fixture& f = fixture();
  kavo::cli::ObservabilityTools tools(f.engine, kavo::cli::ObservabilityScope::All);
  for (auto _ : state) {
    auto result = f.runtime.block_on(tools.call("kavo.runs.get", json{{"run_id", kLongRun}}));
    if (!result) std::abort();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RunsGetTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadStream(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto events = f.runtime.block_on(f.store->read_stream(kLongRun, 0));
    if (!events || events->size() != kLongRunEvents) std::abort();
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_ReadStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// A chat: one stream whose runs follow one another, 36 rows each (request,
// start and completion on the stream, 33 tool events on its step stream), all
// carrying the run's correlation id.
constexpr int kChatRunRows = 36;

struct ChatFixture {
  BenchDir dir;
  kavo::util::CurrentThreadRuntime runtime;
  ev::store::EventStorePtr store;
  std::shared_ptr<const kavo::runtime::Runtime> engine;
  std::string last_run;
  std::uint64_t last_but_one = 0;  // the global id of the log's last row but one

  explicit ChatFixture(int rows) {
    auto opened = ev::store::open_store(ev::store::StoreBackend::Sqlite{dir.path() / "events.db"});
    if (!opened) std::abort();
    store = std::move(*opened);
    const int runs = rows / kChatRunRows;
    // A fresh file: the rows' global ids count 1, 2, 3... in append order.
    std::uint64_t appended = 0;
    for (int run = 0; run < runs; ++run) {
      const auto corr = kavo::util::Uuid::new_v4();
      auto request = Event::create("chat", ev::PipelineRequested{"main", {{"n", "1"}}}, "chat")
                         .with_correlation(corr);
      const auto request_id = request.id;
      std::vector<Event> events;
      events.push_back(std::move(request));
      events.push_back(Event::create("chat", ev::WorkflowStarted{"pipeline: main", 1}, "engine")
                           .with_correlation(corr)
                           .with_causation(request_id));
      for (int i = 1; i <= kChatRunRows - 3; ++i) {
        events.push_back(
            Event::create("chat:step:reply", step_kind(i), "engine").with_correlation(corr));
      }
      events.push_back(
          Event::create("chat", ev::PipelineCompleted{"main", true, "done", std::nullopt}, "engine")
              .with_correlation(corr));
      for (Event& event : events) {
        if (!runtime.block_on(store->append(event))) std::abort();
        ++appended;
      }
    }
    last_run = "chat#" + std::to_string(runs);
    last_but_one = appended - 1;
    auto built = std::make_shared<kavo::runtime::Runtime>();
    built->store = store;
    built->project = std::make_shared<kavo::config::LoadedProject>();
    engine = std::move(built);
  }
};

ChatFixture& chat_fixture(int rows) {
  static std::map<int, std::unique_ptr<ChatFixture>> made;
  auto& fixture = made[rows];
  if (!fixture) fixture = std::make_unique<ChatFixture>(rows);
  return *fixture;
}

// The events since the last row but one of the chat's last run: what a client
// following the run with since_seq asks again and again.
json tail_arguments(const ChatFixture& f) {
  return json{{"run_id", f.last_run}, {"since_seq", f.last_but_one}, {"limit", 50}};
}

void tail_call(ChatFixture& f, kavo::cli::ObservabilityTools& tools) {
  auto result = f.runtime.block_on(tools.call("kavo.runs.events", tail_arguments(f)));
  if (!result) std::abort();
  const std::string& text = (*result)["content"][0]["text"].get_ref<const std::string&>();
  if (text.find("\"count\": 1,") == std::string::npos) std::abort();
  benchmark::DoNotOptimize(result);
}

// Arg: the chat's rows (1 800 or 36 000). A server that answered about the
// stream before: the tail call costs what it returns, whatever the history.
void BM_RunsEventsTail(benchmark::State& state) {
  ChatFixture& f = chat_fixture(static_cast<int>(state.range(0)));
  kavo::cli::ObservabilityTools tools(f.engine, kavo::cli::ObservabilityScope::All);
  tail_call(f, tools);
  for (auto _ : state) tail_call(f, tools);
}
BENCHMARK(BM_RunsEventsTail)
    ->Arg(1'800)
    ->Arg(36'000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The same call as the first of a fresh server: the stream is split once.
void BM_RunsEventsTailFirstCall(benchmark::State& state) {
  ChatFixture& f = chat_fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    kavo::cli::ObservabilityTools tools(f.engine, kavo::cli::ObservabilityScope::All);
    tail_call(f, tools);
  }
}
BENCHMARK(BM_RunsEventsTailFirstCall)
    ->Arg(1'800)
    ->Arg(36'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
