// The start-up replays against their natural limit, on one store of 1 000 000
// events holding 2 000 approval and 2 000 reasoning requests, all answered
// (written in one raw transaction): each replay against one raw SELECT of the
// rows it must inspect, read through the SQLite wrapper; and, for reference,
// paging the whole log as the replays once did.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "approval/replay.hpp"
#include "events/bus.hpp"
#include "events/event.hpp"
#include "events/store/factory.hpp"
#include "reasoning/replay.hpp"
#include "util/async/runtime.hpp"
#include "util/sqlite/sqlite.hpp"

namespace {

using kavo::events::Event;
namespace asio = boost::asio;
namespace sqlite = kavo::util::sqlite;
using namespace std::chrono_literals;

// Each group of 250 rows holds one request and its answer, so 1,000,000 rows give 4,000 groups,
// which alternate between approvals and reasoning: 2,000 of each. Changing one constant means
// changing the other to keep these counts.
constexpr int kEvents = 1'000'000;
constexpr int kRequestsPerKind = 2'000;

// Owns a temporary directory, the store in it and the bus over that store. The constructor opens
// the store before fill() writes to the same file, because fill() inserts into a table it does not
// create itself.
class BenchStore {
 public:
  BenchStore() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kavo-bench-replay-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in the string's own buffer, so the final name can be copied to
    // dir_ only after the call.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto store = kavo::events::store::open_store(
        kavo::events::store::StoreBackend::Sqlite{dir_ / "events.db"});
    if (!store) std::abort();
    store_ = *store;
    fill();
    bus_ = std::make_shared<kavo::events::EventBus>(store_);
  }
  ~BenchStore() {
    // The bus was built over the store, so both references are dropped before the directory with
    // the database file is removed. The error_code overload keeps a failed removal from throwing
    // out of the destructor.
    bus_.reset();
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const kavo::events::EventBusPtr& bus() const { return bus_; }
  std::filesystem::path path() const { return dir_ / "events.db"; }

 private:
  // Every 250th row a request, the row after it its answer; fillers between.
  void fill() {
    sqlite3* db = nullptr;
    if (sqlite3_open(path().c_str(), &db) != SQLITE_OK) std::abort();
    // One transaction around the loop spares a commit for each of the million inserts. Other
    // connections see none of the rows until COMMIT.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(
            db,
            "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, "
            "data, source) VALUES (?1, 's', ?2, 't', ?3, ?4, 'engine')",
            -1, &insert, nullptr) != SQLITE_OK) {
      std::abort();
    }
    // The filler text is serialised once and reused for 992,000 rows, which differ only in
    // event_id and sequence.
    const Event filler = Event::create("s", kavo::events::AgentProcessingStarted{"c"}, "engine");
    const std::string filler_json = filler.to_json_text();
    int approvals = 0;
    int reasonings = 0;
    for (int i = 0; i < kEvents; ++i) {
      Event event = filler;
      std::string json;
      // The quotient i / 250 is both the request id and the choice of kind. Rows 0 and 1 are the
      // approval request "0" and its grant; rows 250 and 251 are the reasoning request "1" and its
      // answer; row 500 starts approval "2".
      if (i % 250 == 0 || i % 250 == 1) {
        const bool approval = (i / 250) % 2 == 0;
        // The counters rise only on the answer row, so the limit cannot separate a request from
        // its answer. With the present constants the limit is reached just as the groups run out,
        // so no row is skipped; with more events, skipped rows would leave gaps in the sequence.
        if (approval && approvals >= kRequestsPerKind) continue;
        if (!approval && reasonings >= kRequestsPerKind) continue;
        const std::string id = std::to_string(i / 250);
        if (approval) {
          event = i % 250 == 0 ? Event::create("s",
                                               kavo::events::ApprovalRequested{
                                                   id, "s", "d", std::nullopt, "terminal"},
                                               "orchestrator")
                               : Event::create("s",
                                               kavo::events::ApprovalGranted{
                                                   id, "s", "terminal:terminal", std::nullopt},
                                               "approval_channel");
          if (i % 250 == 1) ++approvals;
        } else {
          event =
              i % 250 == 0
                  ? Event::create("s", kavo::events::ReasoningRequested{id, "s", "p", "terminal"},
                                  "orchestrator")
                  : Event::create(
                        "s",
                        kavo::events::ReasoningAnswered{id, "s", "a", "terminal:terminal", false},
                        "reasoning_channel");
          if (i % 250 == 1) ++reasonings;
        }
        json = event.to_json_text();
      } else {
        json = filler_json;
      }
      const std::string event_id = "e" + std::to_string(i);
      const auto tag = event.kind.kind_tag();
      // A statement that has been stepped must be reset before SQLite accepts new bindings. On the
      // first pass the reset does nothing.
      sqlite3_reset(insert);
      sqlite3_bind_text(insert, 1, event_id.data(), static_cast<int>(event_id.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, i + 1);
      sqlite3_bind_text(insert, 3, tag.data(), static_cast<int>(tag.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    }
    // sqlite3_close refuses a connection that still has an unfinalised statement, so the statement
    // goes first.
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
  }

  std::filesystem::path dir_;
  kavo::events::store::EventStorePtr store_;
  kavo::events::EventBusPtr bus_;
};

// Built on first use and shared by the benchmarks, which call it before their timed loop, so that
// filling the store is not measured. It is destroyed at program exit, which removes the directory.
BenchStore& bench_store() {
  static BenchStore store;
  return store;
}

void BM_ReplayApprovals(benchmark::State& state) {
  auto& store = bench_store();
  kavo::util::CurrentThreadRuntime runtime;
  for (auto _ : state) {
    // As each request has its answer, nothing may be reported as expired; any other outcome marks
    // the benchmark as failed instead of giving a time.
    auto outcome = runtime.block_on(kavo::approval::replay_pending_approvals(store.bus(), 300s));
    if (!outcome || !outcome->expired.empty()) state.SkipWithError("unexpected outcome");
  }
}
// Wall time also counts waiting and work done on other threads, which the CPU time of the calling
// thread would leave out.
BENCHMARK(BM_ReplayApprovals)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplayReasoning(benchmark::State& state) {
  auto& store = bench_store();
  kavo::util::CurrentThreadRuntime runtime;
  for (auto _ : state) {
    auto outcome = runtime.block_on(kavo::reasoning::replay_pending_reasoning(store.bus(), 300s));
    if (!outcome || !outcome->expired.empty()) state.SkipWithError("unexpected outcome");
  }
}
BENCHMARK(BM_ReplayReasoning)->Unit(benchmark::kMillisecond)->UseRealTime();

// The natural limit: one SELECT of the rows a replay must look at, each row's
// id and data read.
void raw_rows(benchmark::State& state, const char* tags) {
  auto db = sqlite::Connection::open(bench_store().path());
  if (!db) std::abort();
  const std::string sql =
      std::string("SELECT id, data FROM events WHERE kind_tag IN (") + tags + ") ORDER BY id";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto rows = db->prepare(sql);
    if (!rows) std::abort();
    while (rows->step().value_or(false)) {
      // The id adds 0 or 1 to the sum, so that both columns are really read and feed a result that
      // the optimiser has to keep.
      bytes += rows->column_text_view(1).value_or("").size() + rows->column_u64(0).value_or(0) % 2;
    }
  }
  benchmark::DoNotOptimize(bytes);
}

// Matches 4,000 rows, 2,000 requests and 2,000 grants. The store holds no denials, but a replay
// has to look for them as well.
void BM_RawApprovalRows(benchmark::State& state) {
  raw_rows(state, "'approval_requested','approval_granted','approval_denied'");
}
BENCHMARK(BM_RawApprovalRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawReasoningRows(benchmark::State& state) {
  raw_rows(state, "'reasoning_requested','reasoning_answered'");
}
BENCHMARK(BM_RawReasoningRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// Paging the whole log 1024 events at a time and keeping the approval events.
asio::awaitable<std::size_t> page_whole_log(kavo::events::store::EventStorePtr store) {
  std::size_t kept = 0;
  std::uint64_t after = 0;
  for (;;) {
    auto page = co_await store->read_all_with_global_seq(after, 1024);
    if (!page) co_return kept;
    for (const auto& [id, event] : *page) {
      const auto tag = event.kind.kind_tag();
      if (tag == "approval_requested" || tag == "approval_granted" || tag == "approval_denied") {
        ++kept;
      }
    }
    // This test must come before back(): when the log length is a multiple of 1024 the last page
    // is empty and has no back element.
    if (page->size() < 1024) co_return kept;
    after = page->back().first;
  }
}

void BM_WholeLogPaging(benchmark::State& state) {
  auto& store = bench_store();
  kavo::util::CurrentThreadRuntime runtime;
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime.block_on(page_whole_log(store.bus()->store())));
  }
}
// The count is fixed at two because each iteration reads the whole million events.
BENCHMARK(BM_WholeLogPaging)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
