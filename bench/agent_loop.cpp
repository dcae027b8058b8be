// The agent step against its natural limits, in one run on one temporary folder.
// Context builds: ContextBuilder::build on step streams of 10 000 and 100 000
// events (with and without 10 ContextCompacted events, caps high enough that no
// compaction runs) against read_stream of the same stream, which a step's first
// build starts with; and the build of one more turn by a builder that built the
// turns before. Loop turns: one agent iteration with an in-process model that
// answers at once with one write_memory call, against the turn's seven appends
// through EventStore::append plus one read_stream of the step stream at that length.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "engine/tools/run_memory.hpp"
#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "runtime/agent_loop.hpp"
#include "runtime/context_builder.hpp"
#include "runtime/runtime.hpp"
#include "support/bench_dir.hpp"
#include "util/async/runtime.hpp"

namespace {

namespace asio = boost::asio;
using kavo::events::Event;
using kavo::events::EventKind;
using kavo::events::store::EventStorePtr;
using kavo::llm::Message;

const std::filesystem::path& bench_dir() {
  static const kavo::bench::BenchDir dir("agent");
  return dir.path();
}

kavo::util::CurrentThreadRuntime& bench_runtime() {
  static kavo::util::CurrentThreadRuntime runtime;
  return runtime;
}

EventStorePtr shared_store() {
  static EventStorePtr store = [] {
    auto opened = kavo::events::store::open_store(
        kavo::events::store::StoreBackend::Sqlite{bench_dir() / "events.db"});
    if (!opened) std::abort();
    return std::move(*opened);
  }();
  return store;
}

void append(const EventStorePtr& store, const std::string& stream, EventKind kind,
            const std::string& source = "engine") {
  auto event = Event::create(stream, std::move(kind), source);
  if (!bench_runtime().block_on(store->append(event))) std::abort();
}

// One agent turn as the loop records it on the step stream: the call, the reply
// with one tool call, the request and the result.
void append_turn(const EventStorePtr& store, const std::string& stream, int n) {
  const std::string id = "call_" + std::to_string(n);
  const std::string args = R"({"key":"k)" + std::to_string(n) + R"(","content":"some value"})";
  append(store, stream, kavo::events::LlmCallStarted{static_cast<std::uint64_t>(n), 3, 400});
  append(store, stream,
         kavo::events::LlmCallCompleted{
             Message::assistant("I will note that down.", {{id, "write_memory", args}}), true,
             kavo::llm::TokenUsage{120, 30, 0, 0}, "I will note that down."});
  append(store, stream, kavo::events::ToolCallRequested{"write_memory", args, id});
  append(store, stream,
         kavo::events::ToolCallCompleted{id, "stored k" + std::to_string(n),
                                         "stored k" + std::to_string(n), false, 1, false});
}

// Copies the template stream's rows `copies` times after each other into
// `stream`, in one transaction: appending 100 000 events one by one would take
// minutes. The copies keep the template's JSON (ids and stream inside it), which
// reads do not look at; the sequence column is what orders a stream.
void bulk_copy(const std::string& from, const std::string& stream, int per_copy, int copies) {
  sqlite3* db = nullptr;
  if (sqlite3_open((bench_dir() / "events.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* insert = nullptr;
  const char* sql =
      "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, "
      "correlation_id, causation_id, source, prev_hash, hash) SELECT lower(hex(randomblob(16))), "
      "?1, sequence + ?2, timestamp, kind_tag, data, correlation_id, causation_id, source, "
      "prev_hash, hash FROM events WHERE stream_id = ?3";
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, sql, -1, &insert, nullptr) != SQLITE_OK) {
    std::abort();
  }
  for (int c = 0; c < copies; ++c) {
    sqlite3_bind_text(insert, 1, stream.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(c) * per_copy);
    sqlite3_bind_text(insert, 3, from.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_close(db);
}

// A step stream of `events` events (four per turn), optionally ending with ten
// nested ContextCompacted events; built once per shape.
std::string step_stream(int events, bool compacted) {
  static std::map<std::pair<int, bool>, std::string> made;
  auto key = std::make_pair(events, compacted);
  if (auto it = made.find(key); it != made.end()) return it->second;
  static const std::string kTemplate = [] {
    append_turn(shared_store(), "template", 1);
    return std::string("template");
  }();
  const std::string stream =
      "pipeline-bench-" + std::to_string(events) + (compacted ? "c" : "") + ":step:s1";
  const int compactions = compacted ? 10 : 0;
  bulk_copy(kTemplate, stream, 4, (events - compactions) / 4);
  for (int c = 1; c <= compactions; ++c) {
    const std::uint64_t last = static_cast<std::uint64_t>(events - compactions) * c / 20;
    append(shared_store(), stream,
           kavo::events::ContextCompacted{{1, last}, "summary up to " + std::to_string(last), 0},
           "compaction");
  }
  made.emplace(key, stream);
  return stream;
}

int next_stream_number() {
  static int n = 0;
  return ++n;
}

// One turn's events in a stream of their own, copied to make long streams.
const std::string& turn_template() {
  static const std::string name = [] {
    append_turn(shared_store(), "turn-template", 1);
    return std::string("turn-template");
  }();
  return name;
}

kavo::runtime::ContextBuilder builder_for(const std::string& stream) {
  kavo::runtime::ContextConfig config;
  config.soft_cap_chars = std::numeric_limits<std::size_t>::max();
  config.hard_cap_chars = std::numeric_limits<std::size_t>::max();
  return kavo::runtime::ContextBuilder{config,        stream,         "You are the 'bench' agent.",
                                       "Take notes.", shared_store(), {},
                                       nullptr,       nullptr,        std::nullopt};
}

void BM_ContextBuild(benchmark::State& state) {
  const std::string stream = step_stream(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    // A new builder each time: a step's first build, which reads the whole stream.
    const auto builder = builder_for(stream);
    auto built = bench_runtime().block_on(builder.build());
    if (!built) std::abort();
    benchmark::DoNotOptimize(built->size);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ContextBuild)
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One turn of a long step: the turn's four events are appended (not timed), then
// the context is built by the step's one builder, which projected everything
// before on earlier turns. With the whole history kept (second argument 0) a
// build still copies every message it hands over, so it grows with the context
// though no longer with the stream; with forgetting after 100 turns (1) the
// context is bounded and a build costs what is new: flat from 10 000 to 100 000
// events.
void BM_ContextBuildTurn(benchmark::State& state) {
  const std::string stream = "pipeline-turns-" + std::to_string(next_stream_number()) + ":step:s1";
  bulk_copy(turn_template(), stream, 4, static_cast<int>(state.range(0)) / 4);
  auto builder = builder_for(stream);
  if (state.range(1) != 0) builder.config.forget_after_turns = 100;
  if (!bench_runtime().block_on(builder.build())) std::abort();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    append_turn(shared_store(), stream, ++n);
    state.ResumeTiming();
    auto built = bench_runtime().block_on(builder.build());
    if (!built) std::abort();
    benchmark::DoNotOptimize(built->size);
  }
}
BENCHMARK(BM_ContextBuildTurn)
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ReadStream(benchmark::State& state) {
  const std::string stream = step_stream(static_cast<int>(state.range(0)), state.range(1) != 0);
  const EventStorePtr store = shared_store();
  for (auto _ : state) {
    auto events = bench_runtime().block_on(store->read_stream(stream, 0));
    if (!events) std::abort();
    benchmark::DoNotOptimize(events->size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadStream)
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Answers at once, always with one write_memory call.
class InstantModel final : public kavo::llm::LlmProvider {
 public:
  std::string debug_description() const override { return "InstantModel"; }
  asio::awaitable<kavo::llm::ChatResult> chat(const kavo::llm::ChatRequest&) const override {
    co_return kavo::llm::ChatResponse{
        Message::assistant("Noting it.",
                           {{"call_x", "write_memory", R"({"key":"k","content":"v"})"}}),
        {100, 20, 0, 0}};
  }
};

const kavo::runtime::Runtime& bench_runtime_of_project() {
  static const kavo::runtime::Runtime rt = [] {
    const auto root = bench_dir() / "project";
    std::filesystem::create_directories(root);
    kavo::config::LoadedProject project;
    project.config.name = "bench";
    kavo::runtime::RuntimeBuilder builder(std::move(project), root,
                                          kavo::connectors::RouterInProcess::Absent);
    builder.store = shared_store();
    builder.llm = std::make_shared<InstantModel>();
    auto built = bench_runtime().block_on(
        [&]() -> asio::awaitable<std::expected<kavo::runtime::Runtime, std::string>> {
          co_return std::move(builder).build({}, bench_runtime().executor());
        }());
    if (!built) std::abort();
    return std::move(*built);
  }();
  return rt;
}

// A fresh run whose step stream already holds `turns` turns.
std::string prefilled_run(int turns) {
  const std::string run = "pipeline-loop-" + std::to_string(next_stream_number());
  bulk_copy(turn_template(), run + ":step:s1", 4, turns);
  return run;
}

void BM_LoopTurn(benchmark::State& state) {
  const auto& rt = bench_runtime_of_project();
  const int turns = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string run = prefilled_run(turns - 1);
    kavo::runtime::AgentStepInput in;
    in.context.soft_cap_chars = std::numeric_limits<std::size_t>::max();
    in.context.hard_cap_chars = std::numeric_limits<std::size_t>::max();
    in.step_id = "s1";
    in.agent.name = "bench";
    in.agent.tools = {"write_memory"};
    in.agent.max_iterations = 1;
    in.task = "Take notes.";
    in.provider = rt.llm;
    in.orchestrator = rt.orchestrator;
    in.bus = rt.bus;
    in.store = rt.store;
    in.executor = rt.executor;
    in.catalog = rt.catalog;
    in.memory = kavo::engine::tools::RunMemory::create(rt.bus);
    in.run_stream_id = run;
    in.working_dir = rt.project_root.string();
    in.correlation_id = kavo::util::Uuid::new_v4();
    state.ResumeTiming();
    auto result = bench_runtime().block_on(kavo::runtime::agent_step_loop(std::move(in)));
    if (!result) std::abort();
  }
}
BENCHMARK(BM_LoopTurn)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same turn's seven appends through the store and one read of the step stream.
void BM_TurnAppendsAndRead(benchmark::State& state) {
  const EventStorePtr store = shared_store();
  const int turns = static_cast<int>(state.range(0));
  const std::string args = R"({"key":"k","content":"v"})";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string run = prefilled_run(turns - 1);
    const std::string step = run + ":step:s1";
    state.ResumeTiming();
    auto read = bench_runtime().block_on(store->read_stream(step, 0));
    if (!read) std::abort();
    append(store, step, kavo::events::LlmCallStarted{1, 3, 400});
    append(store, step,
           kavo::events::LlmCallCompleted{
               Message::assistant("Noting it.", {{"call_x", "write_memory", args}}), true,
               kavo::llm::TokenUsage{100, 20, 0, 0}, "Noting it."});
    append(store, step, kavo::events::ToolCallRequested{"write_memory", args, "call_x"});
    append(store, run, kavo::events::IntentionEmitted{"write_memory", R"({"type":"WriteMemory"})"});
    append(store, run, kavo::events::IntentionEvaluated{"write_memory", "approved"});
    append(store, run, kavo::events::MemoryWritten{"k", "v", std::nullopt});
    append(store, step, kavo::events::ToolCallCompleted{"call_x", "ok", "ok", false, 0, false});
  }
}
BENCHMARK(BM_TurnAppendsAndRead)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
