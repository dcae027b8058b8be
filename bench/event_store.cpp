// The event store against its natural limits, in one run on one temporary
// folder: append through the awaitable interface against the same SQL issued
// directly, with and without the head check; read_stream of a 10 000-event stream against a raw
// SELECT of its data; verify_chain against a raw SELECT + SHA-256 walk; and two processes appending
// to one stream at once.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "events/event.hpp"
#include "events/event_json_read.hpp"
#include "events/store/chain_hash.hpp"
#include "events/store/factory.hpp"
#include "util/async/runtime.hpp"
#include "util/crypto/sha256.hpp"
#include "util/time/time.hpp"

namespace {

using kavo::events::Event;
using kavo::events::store::EventStorePtr;
using kavo::events::store::StoreBackend;
namespace asio = boost::asio;

constexpr int kStreamLength = 10'000;

// The run's temporary folder, removed with everything in it when the run ends.
// Only the process that made it removes it: forked children leave through
// _exit, but a child must never take the parent's files away in any case.
class BenchDir {
 public:
  BenchDir() : owner_(getpid()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kavo-bench-store-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  ~BenchDir() {
    if (getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  pid_t owner_;
  std::filesystem::path path_;
};

const std::filesystem::path& bench_dir() {
  static const BenchDir dir;
  return dir.path();
}

std::filesystem::path fresh_file(const std::string& name) {
  const auto path = bench_dir() / name;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(path.string() + suffix);
  }
  return path;
}

Event make_event(const std::string& stream) {
  return Event::create(stream,
                       kavo::events::ToolCallRequested{"execute_shell_command",
                                                       R"({"command":"ls -la /tmp"})", "call_1"},
                       "engine");
}

EventStorePtr open_store_file(const std::filesystem::path& path) {
  auto store = kavo::events::store::open_store(StoreBackend::Sqlite{path});
  if (!store) std::abort();
  return *store;
}

// ---- append ----

asio::awaitable<void> append_loop(benchmark::State& state, EventStorePtr store) {
  for (auto _ : state) {
    Event event = make_event("bench");
    auto sequence = co_await store->append(event);
    if (!sequence) state.SkipWithError(sequence.error().message().c_str());
  }
}

void BM_AppendThroughStore(benchmark::State& state) {
  auto store = open_store_file(fresh_file("append-store.db"));
  kavo::util::CurrentThreadRuntime runtime;
  runtime.block_on(append_loop(state, store));
}
BENCHMARK(BM_AppendThroughStore)->MeasureProcessCPUTime()->UseRealTime();

// The statements append issues, prepared per call, on a connection opened with
// the same pragmas (the store's own open makes the file).
class RawConnection {
 public:
  explicit RawConnection(const std::filesystem::path& path) {
    open_store_file(path);  // schema and pragmas as the store makes them
    sqlite3_open_v2(path.c_str(), &db_,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;", nullptr, nullptr,
                 nullptr);
  }
  ~RawConnection() { sqlite3_close_v2(db_); }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  return stmt;
}

void bind(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The head check append makes inside its transaction: the stream's head must
// name the tail the new row links to.
bool head_matches(sqlite3* db, const std::string& stream_id, std::uint64_t tail,
                  const std::string& prev) {
  sqlite3_stmt* stmt =
      prepare(db, "SELECT last_sequence, last_hash FROM stream_heads WHERE stream_id = ?1");
  bind(stmt, 1, stream_id);
  bool matches = true;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const std::string_view hash(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                                sqlite3_column_bytes(stmt, 1));
    matches = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0)) == tail && hash == prev;
  }
  sqlite3_finalize(stmt);
  return matches;
}

bool raw_append(sqlite3* db, const Event& event, bool check_head = false) {
  // The same serialisation work as the store's append.
  const std::string event_id = event.id.to_string();
  const std::string timestamp =
      kavo::util::to_rfc3339(event.timestamp, kavo::util::UtcSuffix::NumericUtc);
  const std::string kind_tag(event.kind.kind_tag());
  const std::string data = event.to_json_text();

  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  sqlite3_stmt* next = prepare(
      db,
      "SELECT COALESCE(MAX(sequence), 0) + 1, COALESCE((SELECT hash FROM events WHERE stream_id "
      "= ?1 ORDER BY sequence DESC LIMIT 1), '') FROM events WHERE stream_id = ?1");
  bind(next, 1, event.stream_id);
  sqlite3_step(next);
  const auto sequence = static_cast<std::uint64_t>(sqlite3_column_int64(next, 0));
  const std::string prev(reinterpret_cast<const char*>(sqlite3_column_text(next, 1)),
                         sqlite3_column_bytes(next, 1));
  sqlite3_finalize(next);
  if (check_head && !head_matches(db, event.stream_id, sequence - 1, prev)) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  const std::string hash = kavo::events::store::chain_hash_v2(event_id, sequence, data, prev);

  sqlite3_stmt* insert = prepare(
      db,
      "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, "
      "correlation_id, causation_id, source, prev_hash, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "?7, ?8, ?9, ?10, ?11)");
  bind(insert, 1, event_id);
  bind(insert, 2, event.stream_id);
  sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(sequence));
  bind(insert, 4, timestamp);
  bind(insert, 5, kind_tag);
  bind(insert, 6, data);
  sqlite3_bind_null(insert, 7);
  sqlite3_bind_null(insert, 8);
  bind(insert, 9, event.source);
  bind(insert, 10, prev);
  bind(insert, 11, hash);
  const bool inserted = sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_finalize(insert);

  sqlite3_stmt* head = prepare(
      db,
      "INSERT INTO stream_heads (stream_id, last_sequence, last_hash) VALUES (?1, ?2, ?3) ON "
      "CONFLICT(stream_id) DO UPDATE SET last_sequence = excluded.last_sequence, last_hash = "
      "excluded.last_hash");
  bind(head, 1, event.stream_id);
  sqlite3_bind_int64(head, 2, static_cast<sqlite3_int64>(sequence));
  bind(head, 3, hash);
  const bool moved = sqlite3_step(head) == SQLITE_DONE;
  sqlite3_finalize(head);
  if (!inserted || !moved) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

void BM_AppendRawStatements(benchmark::State& state) {
  RawConnection raw(fresh_file("append-raw.db"));
  for (auto _ : state) {
    Event event = make_event("bench");
    if (!raw_append(raw.db(), event)) state.SkipWithError("raw append failed");
  }
}
BENCHMARK(BM_AppendRawStatements)->MeasureProcessCPUTime()->UseRealTime();

// The same statements with the head read that append adds: its cost is the
// ratio of this to BM_AppendRawStatements.
void BM_AppendRawStatementsWithHeadCheck(benchmark::State& state) {
  RawConnection raw(fresh_file("append-raw-head.db"));
  for (auto _ : state) {
    Event event = make_event("bench");
    if (!raw_append(raw.db(), event, true)) state.SkipWithError("raw append failed");
  }
}
BENCHMARK(BM_AppendRawStatementsWithHeadCheck)->MeasureProcessCPUTime()->UseRealTime();

// The head read's share of an append, measured side by side: each iteration
// appends once without and once with the check, on two files, and times each
// on its own, so that the load of a shared machine weighs on both alike. The
// files do not wait for the disk (synchronous=OFF), so fsync noise cannot hide
// the difference. The counter `head_check_ratio` is with / without.
void BM_AppendHeadCheckSideBySide(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  RawConnection plain(fresh_file("append-side-plain.db"));
  RawConnection checked(fresh_file("append-side-checked.db"));
  for (const RawConnection* raw : {&plain, &checked}) {
    sqlite3_exec(raw->db(), "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  }
  Clock::duration without{}, with{};
  bool failed = false;
  auto timed = [&](const RawConnection& raw, bool check_head, Clock::duration& total) {
    Event event = make_event("bench");
    const auto start = Clock::now();
    failed |= !raw_append(raw.db(), event, check_head);
    total += Clock::now() - start;
  };
  bool plain_first = true;
  for (auto _ : state) {
    // Which goes first alternates, so that neither always meets a warm cache.
    if (plain_first) timed(plain, false, without);
    timed(checked, true, with);
    if (!plain_first) timed(plain, false, without);
    plain_first = !plain_first;
  }
  if (failed) state.SkipWithError("raw append failed");
  state.counters["head_check_ratio"] =
      static_cast<double>(with.count()) /
      static_cast<double>(std::max<Clock::rep>(without.count(), 1));
}
BENCHMARK(BM_AppendHeadCheckSideBySide)->UseRealTime();

// ---- read_stream and verify_chain over one 10 000-event stream ----

const std::filesystem::path& long_stream_file() {
  static const std::filesystem::path path = [] {
    const auto file = fresh_file("long-stream.db");
    RawConnection raw(file);
    sqlite3_exec(raw.db(), "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    for (int i = 0; i < kStreamLength; ++i) {
      if (!raw_append(raw.db(), make_event("long"))) std::abort();
    }
    return file;
  }();
  return path;
}

void BM_ReadStreamThroughStore(benchmark::State& state) {
  auto store = open_store_file(long_stream_file());
  kavo::util::CurrentThreadRuntime runtime;
  for (auto _ : state) {
    auto events = runtime.block_on(store->read_stream("long", 0));
    if (!events || events->size() != kStreamLength) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations() * kStreamLength);
}
BENCHMARK(BM_ReadStreamThroughStore)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ReadStreamRawSelect(benchmark::State& state) {
  RawConnection raw(long_stream_file());
  for (auto _ : state) {
    sqlite3_stmt* stmt = prepare(
        raw.db(),
        "SELECT data, sequence FROM events WHERE stream_id = ?1 AND sequence >= ?2 ORDER BY "
        "sequence ASC");
    bind(stmt, 1, "long");
    sqlite3_bind_int64(stmt, 2, 0);
    std::vector<std::string> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                        sqlite3_column_bytes(stmt, 0));
      benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 1));
    }
    sqlite3_finalize(stmt);
    if (rows.size() != kStreamLength) state.SkipWithError("raw read failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kStreamLength);
}
BENCHMARK(BM_ReadStreamRawSelect)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The JSON decode alone, over the same stored texts: the share of read_stream
// that belongs to the event reader rather than to the store.
void BM_ParseEventJsonOnly(benchmark::State& state) {
  RawConnection raw(long_stream_file());
  std::vector<std::string> texts;
  sqlite3_stmt* stmt = prepare(raw.db(), "SELECT data FROM events ORDER BY id");
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                       sqlite3_column_bytes(stmt, 0));
  }
  sqlite3_finalize(stmt);
  for (auto _ : state) {
    for (const std::string& text : texts) {
      auto event = kavo::events::parse_event_json(text);
      if (!event) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(event);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_ParseEventJsonOnly)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_VerifyChainThroughStore(benchmark::State& state) {
  auto store = open_store_file(long_stream_file());
  kavo::util::CurrentThreadRuntime runtime;
  for (auto _ : state) {
    auto verified = runtime.block_on(store->verify_chain("long"));
    if (!verified || *verified != kStreamLength) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(state.iterations() * kStreamLength);
}
BENCHMARK(BM_VerifyChainThroughStore)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_VerifyChainRawWalk(benchmark::State& state) {
  RawConnection raw(long_stream_file());
  for (auto _ : state) {
    sqlite3_stmt* stmt = prepare(raw.db(),
                                 "SELECT event_id, sequence, data, prev_hash, hash FROM events "
                                 "WHERE stream_id = ?1 ORDER BY sequence ASC");
    bind(stmt, 1, "long");
    std::string expected_prev;
    std::int64_t checked = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto text = [&](int i) {
        return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                sqlite3_column_bytes(stmt, i));
      };
      const std::string computed = kavo::events::store::chain_hash_v2(
          text(0), static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 1)), text(2), text(3));
      if (text(3) != expected_prev || computed != text(4)) state.SkipWithError("chain broken");
      expected_prev.assign(text(4));
      ++checked;
    }
    sqlite3_finalize(stmt);
    if (checked != kStreamLength) state.SkipWithError("raw walk incomplete");
  }
  state.SetItemsProcessed(state.iterations() * kStreamLength);
}
BENCHMARK(BM_VerifyChainRawWalk)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- two processes appending to one stream ----

// Each child opens its own store and appends `count` events; its exit status
// is the number of failed appends (capped), so "database is locked" shows up.
int append_in_child(const std::filesystem::path& path, int count) {
  auto store = kavo::events::store::open_store(StoreBackend::Sqlite{path});
  if (!store) return 100;
  kavo::util::CurrentThreadRuntime runtime;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    Event event = make_event("shared");
    if (!runtime.block_on((*store)->append(event))) ++failures;
  }
  return failures > 99 ? 99 : failures;
}

void BM_TwoProcessesAppending(benchmark::State& state) {
  const int per_process = static_cast<int>(state.range(0));
  std::int64_t failures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = fresh_file("two-processes.db");
    open_store_file(path);
    state.ResumeTiming();
    pid_t children[2];
    for (pid_t& child : children) {
      child = fork();
      if (child == 0) _exit(append_in_child(path, per_process));
    }
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      failures += WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * per_process);
  state.counters["failed_appends"] = static_cast<double>(failures);
}
BENCHMARK(BM_TwoProcessesAppending)
    ->Arg(500)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
