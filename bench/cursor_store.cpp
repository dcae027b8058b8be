// The cursor store against its natural limits: get and set through the store
// (a blocking-pool job under the connection's mutex) against the same
// statements through the SQLite wrapper inside one co_await blocking(...) on
// an equal file, and the bare statements on the calling thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "connectors/cursor_statements.hpp"
#include "connectors/cursor_store.hpp"
#include "support/bench_dir.hpp"
#include "util/async/blocking.hpp"
#include "util/async/runtime.hpp"
#include "util/time/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using kavo::connectors::CursorStorePtr;
using kavo::util::sqlite::Connection;

// One folder serves the whole run: the static is built on the first call and handed to every later
// one, and open_store keeps the variants apart by the name it adds to the path.
const kavo::bench::BenchDir& bench_dir() {
  static const kavo::bench::BenchDir dir("cursor");
  return dir;
}

// A project folder of its own per variant, so every variant works on an
// equal file.
CursorStorePtr open_store(const std::string& name) {
  const fs::path root = bench_dir().path() / name;
  fs::create_directories(root);
  auto store = kavo::connectors::open_cursor_store(
      root, kavo::events::store::StoreBackend::Sqlite{root / "events.db"});
  if (!store) std::abort();
  // Seeds the row the benchmarks use, so that the get variants find a cursor on their first pass
  // and the set variants overwrite an existing row from the start.
  auto seeded = (*store)->with_connection([](Connection& c) {
    return kavo::connectors::upsert_cursor(c, "poller", "page=1", "2025-03-01T08:15:02+00:00");
  });
  if (!seeded) std::abort();
  return *store;
}

// Gives the set variants that call upsert_cursor themselves the stamp it needs, with a numeric UTC
// offset like the seeded one.
std::string now_text() {
  return kavo::util::to_rfc3339(kavo::util::now(), kavo::util::UtcSuffix::NumericUtc);
}

void BM_StoreGet(benchmark::State& state) {
  auto store = open_store("store-get");
  kavo::util::CurrentThreadRuntime runtime;
  // One coroutine runs the whole loop, so starting the runtime is not part of an iteration. The
  // store is a parameter because the coroutine frame keeps its parameters, while a capture would
  // live in the lambda object outside it.
  runtime.block_on([](benchmark::State& state, CursorStorePtr store) -> asio::awaitable<void> {
    for (auto _ : state) {
      auto got = co_await store->get("poller");
      // The first test catches a failed read, the second a missing row; either would time
      // something other than a successful get.
      if (!got || !*got) std::abort();
    }
  }(state, store));
}
BENCHMARK(BM_StoreGet);

void BM_WrapperGetInBlocking(benchmark::State& state) {
  auto store = open_store("wrapper-get");
  kavo::util::CurrentThreadRuntime runtime;
  runtime.block_on([](benchmark::State& state, CursorStorePtr store) -> asio::awaitable<void> {
    for (auto _ : state) {
      // The job holds its own copy of the store pointer, since it does not run on the coroutine's
      // thread.
      auto got = co_await kavo::util::blocking([store] {
        return store->with_connection(
            [](Connection& c) { return kavo::connectors::select_cursor(c, "poller"); });
      });
      if (!got || !*got) std::abort();
    }
  }(state, store));
}
BENCHMARK(BM_WrapperGetInBlocking);

void BM_BareGet(benchmark::State& state) {
  auto store = open_store("bare-get");
  // The loop sits inside the callback, so the connection is obtained once for the whole benchmark
  // and an iteration pays for the statement alone.
  store->with_connection([&](Connection& c) {
    for (auto _ : state) {
      auto got = kavo::connectors::select_cursor(c, "poller");
      if (!got || !*got) std::abort();
    }
  });
}
BENCHMARK(BM_BareGet);

void BM_StoreSet(benchmark::State& state) {
  auto store = open_store("store-set");
  kavo::util::CurrentThreadRuntime runtime;
  runtime.block_on([](benchmark::State& state, CursorStorePtr store) -> asio::awaitable<void> {
    for (auto _ : state) {
      if (!co_await store->set("poller", "page=2")) std::abort();
    }
  }(state, store));
}
BENCHMARK(BM_StoreSet);

void BM_WrapperSetInBlocking(benchmark::State& state) {
  auto store = open_store("wrapper-set");
  kavo::util::CurrentThreadRuntime runtime;
  runtime.block_on([](benchmark::State& state, CursorStorePtr store) -> asio::awaitable<void> {
    for (auto _ : state) {
      // Formatted before the job starts and copied into it. The inner lambda may take it by
      // reference, because the job's own copy outlives the with_connection call.
      std::string stamp = now_text();
      auto done = co_await kavo::util::blocking([store, stamp] {
        return store->with_connection([&](Connection& c) {
          return kavo::connectors::upsert_cursor(c, "poller", "page=2", stamp);
        });
      });
      if (!done) std::abort();
    }
  }(state, store));
}
BENCHMARK(BM_WrapperSetInBlocking);

void BM_BareSet(benchmark::State& state) {
  auto store = open_store("bare-set");
  store->with_connection([&](Connection& c) {
    for (auto _ : state) {
      // The stamp is made inside the loop, so its cost counts here as it does in
      // BM_WrapperSetInBlocking. After the first pass the cursor text stays "page=2" and just the
      // stamp can change.
      if (!kavo::connectors::upsert_cursor(c, "poller", "page=2", now_text())) std::abort();
    }
  });
}
BENCHMARK(BM_BareSet);

}  // namespace

BENCHMARK_MAIN();
