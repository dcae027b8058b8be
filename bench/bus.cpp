// EventBus::publish with 0, 1 and 16 subscribers against EventStore::append
// alone on the same kind of file; the latency from another connection's commit
// to a subscriber's receipt through the store watcher; and the watcher's drain
// rate for a backlog of 100 000 rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "events/store/watcher.hpp"
#include "util/async/runtime.hpp"
#include "util/async/oneshot.hpp"

namespace {

using namespace kavo;
using namespace std::chrono_literals;
using events::EventBus;
using events::Subscription;
using events::store::EventStorePtr;
using events::store::StoreBackend;
using events::store::StoreWatcher;
using events::store::WatcherSettings;
using Clock = std::chrono::steady_clock;

// The folder of the benchmark files: KAVO_BENCH_DIR, else /dev/shm where it
// exists (a disk's fsync time swings by tens of percent between runs and would
// hide the bus's own cost), else the temporary folder.
std::filesystem::path bench_folder() {
  if (const char* chosen = std::getenv("KAVO_BENCH_DIR")) return chosen;
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// A fresh database file, removed afterwards.
class TempDb {
 public:
  TempDb() {
    static int counter = 0;
    dir_ = bench_folder() /
           ("kavo-bench-bus-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  ~TempDb() { std::filesystem::remove_all(dir_); }
  std::filesystem::path path() const { return dir_ / "events.db"; }

  EventStorePtr open() const {
    auto store = events::store::open_store(StoreBackend::Sqlite{path()});
    if (!store) throw std::runtime_error(store.error().message());
    return *store;
  }

 private:
  std::filesystem::path dir_;
};

events::Event bench_event() {
  return events::Event::create("bench", events::WorkflowCompleted{true}, "bench");
}

asio::awaitable<void> append_loop(benchmark::State& state, EventStorePtr store) {
  for (auto _ : state) {
    auto event = bench_event();
    auto appended = co_await store->append(event);
    if (!appended) state.SkipWithError(appended.error().message().c_str());
  }
}

void BM_AppendAlone(benchmark::State& state) {
  TempDb db;
  util::CurrentThreadRuntime runtime;
  runtime.block_on(append_loop(state, db.open()));
}
BENCHMARK(BM_AppendAlone)->Unit(benchmark::kMicrosecond);

asio::awaitable<void> publish_loop(benchmark::State& state, EventBus& bus,
                                   std::vector<Subscription>& subscriptions) {
  std::size_t since_drain = 0;
  for (auto _ : state) {
    auto published = co_await bus.publish(bench_event());
    if (!published) state.SkipWithError(published.error().message().c_str());
    // Readers run elsewhere in a real system; emptying the queues is not the
    // publisher's cost, so it happens outside the timing.
    if (++since_drain == 128) {
      state.PauseTiming();
      for (auto& subscription : subscriptions) {
        while (subscription.try_recv()) {
        }
      }
      since_drain = 0;
      state.ResumeTiming();
    }
  }
}

void BM_Publish(benchmark::State& state) {
  TempDb db;
  util::CurrentThreadRuntime runtime;
  EventBus bus(db.open());
  std::vector<Subscription> subscriptions;
  for (int i = 0; i < state.range(0); ++i) subscriptions.push_back(bus.subscribe());
  runtime.block_on(publish_loop(state, bus, subscriptions));
}
BENCHMARK(BM_Publish)
    ->ArgName("subscribers")
    ->Arg(0)
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMicrosecond);

// What publish adds to the append, without the append: the seen-set note and
// the fan-out, here through deliver_from_store of never-published events (the
// same lock and walk). Its ratio to BM_AppendAlone is the bus's overhead, free
// of the disk's noise.
void BM_FanOutAlone(benchmark::State& state) {
  TempDb db;
  EventBus bus(db.open());
  std::vector<Subscription> subscriptions;
  for (int i = 0; i < state.range(0); ++i) subscriptions.push_back(bus.subscribe());
  std::size_t since_drain = 0;
  for (auto _ : state) {
    bus.deliver_from_store(std::make_shared<const events::Event>(bench_event()));
    if (++since_drain == 128) {
      state.PauseTiming();
      for (auto& subscription : subscriptions) {
        while (subscription.try_recv()) {
        }
      }
      since_drain = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_FanOutAlone)->ArgName("subscribers")->Arg(0)->Arg(1)->Arg(16);

asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> latency_loop(benchmark::State& state, EventStorePtr writer,
                                   Subscription& subscription, std::chrono::milliseconds poll) {
  std::mt19937 random(3);
  for (auto _ : state) {
    // Commits land at random moments of the watcher's poll cycle.
    co_await sleep_for(std::chrono::microseconds(random() % (poll.count() * 1000 + 1)));
    auto event = bench_event();
    auto appended = co_await writer->append(event);
    const auto committed = Clock::now();
    if (!appended) state.SkipWithError(appended.error().message().c_str());
    auto received = co_await subscription.recv_for(10s);
    if (!received) state.SkipWithError("the watcher did not deliver the row");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - committed).count());
  }
}

// The writer is a second store object with its own connection, which meets the
// watcher's only through the file, as another process would.
void BM_OtherConnectionCommitToReceipt(benchmark::State& state) {
  TempDb db;
  util::CurrentThreadRuntime runtime;
  auto bus = std::make_shared<EventBus>(db.open());
  auto subscription = bus->subscribe();
  const std::chrono::milliseconds poll(state.range(0));
  auto watcher =
      StoreWatcher::start(runtime.executor(), bus->store(), bus,
                          {.poll_interval = poll, .page_size = 256, .max_full_pages = 16});
  runtime.block_on(latency_loop(state, db.open(), subscription, poll));
  runtime.block_on(watcher.shutdown());
}
BENCHMARK(BM_OtherConnectionCommitToReceipt)
    ->ArgName("poll_ms")
    ->Arg(100)
    ->Arg(10)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Writes `rows` events into the log in one transaction, as a bulk writer
// elsewhere would (rows without chain hashes read back like any other).
void insert_backlog(const std::filesystem::path& path, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, "
                     "data, correlation_id, causation_id, source) "
                     "VALUES (?, 'backlog', ?, '2024-05-06T07:08:09+00:00', ?, ?, NULL, NULL, "
                     "'bench')",
                     -1, &insert, nullptr);
  for (int i = 1; i <= rows; ++i) {
    auto event = events::Event::create("backlog", events::WorkflowCompleted{true}, "bench");
    const std::string id = event.id.to_string();
    const std::string text = event.to_json_text();
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, i);
    sqlite3_bind_text(insert, 3, std::string(event.kind.kind_tag()).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("commit failed");
  }
  sqlite3_close(db);
}

struct Drained {
  std::size_t received = 0;
  Clock::time_point last_at;
};

// Receives until the backlog's last row (sequence `rows` of its stream) comes
// in. A reader this close behind a watcher that hands over 4096 rows at a time
// can miss some (its queue holds 256); the drain time is that of the last row.
asio::awaitable<Drained> receive_backlog(Subscription& subscription, std::uint64_t rows) {
  Drained drained;
  for (;;) {
    auto next = co_await subscription.recv_for(30s);
    if (!next) co_return drained;
    for (;;) {
      ++drained.received;
      if ((*next)->sequence == rows) {
        drained.last_at = Clock::now();
        co_return drained;
      }
      next = subscription.try_recv();
      if (!next) break;
    }
  }
}

void BM_WatcherDrain100k(benchmark::State& state) {
  constexpr int kRows = 100'000;
  const std::chrono::milliseconds poll(state.range(0));
  for (auto _ : state) {
    TempDb db;
    util::CurrentThreadRuntime runtime;
    auto bus = std::make_shared<EventBus>(db.open());
    auto subscription = bus->subscribe();
    util::OneShot started;
    auto watcher =
        StoreWatcher::start(runtime.executor(), bus->store(), bus,
                            {.poll_interval = poll, .page_size = 256, .max_full_pages = 16},
                            [&started](std::uint64_t) { started.set(); });
    runtime.block_on(started.wait());
    insert_backlog(db.path(), kRows);
    const auto begun = Clock::now();
    const auto drained = runtime.block_on(receive_backlog(subscription, kRows));
    if (drained.last_at == Clock::time_point()) state.SkipWithError("the last row never came");
    const double seconds = std::chrono::duration<double>(drained.last_at - begun).count();
    state.SetIterationTime(seconds);
    state.counters["rows_per_s"] = kRows / seconds;
    state.counters["missed_by_full_queue"] = static_cast<double>(kRows - drained.received);
    runtime.block_on(watcher.shutdown());
  }
}
BENCHMARK(BM_WatcherDrain100k)
    ->ArgName("poll_ms")
    ->Arg(100)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
