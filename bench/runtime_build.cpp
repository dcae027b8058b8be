// The async runtime build and plugin shutdown against their natural limits, in
// the same run:
//   build:    build_async of a project with 100 in-process connectors that start
//             at once, against the synchronous build of the same project plus
//             the cursor file's open and statement batch through the SQLite
//             wrapper plus 100 direct starts of the same connectors.
//   shutdown: shutdown_plugins over 1000 handles whose tasks end at once on
//             their cancel, against cancelling and joining the same tasks
//             directly.
// The ratio of each pair is the figure that matters.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "connectors/plugin.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "util/async/runtime.hpp"
#include "util/sqlite/sqlite.hpp"

namespace {

using namespace kavo;
namespace asio = boost::asio;

// Shared by both build benchmarks, through the project's connector entries in one and the direct
// starts in the other, so a change here keeps the pair comparable.
constexpr int kConnectors = 100;
constexpr int kHandles = 1000;

// Takes the token by value because the coroutine outlives the call that spawned it; a reference
// would dangle once start_instant returns.
asio::awaitable<void> until_cancelled(util::CancellationToken token) {
  co_await token.wait();
}

// Starts a task that ends as soon as it is cancelled.
asio::awaitable<connectors::PluginHandle> start_instant(std::string name) {
  util::CancellationToken token;
  // The task is spawned on the caller's own executor, so it runs on the same runtime that later
  // cancels and joins it. The handle gets a copy of the token the task waits on, which is how
  // stop_all can end the task through the handle alone.
  auto task = util::spawn(co_await asio::this_coro::executor, until_cancelled(token));
  co_return connectors::PluginHandle{std::move(name), "instant", token, std::move(task)};
}

class Instant final : public connectors::InboundConnector {
 public:
  asio::awaitable<std::expected<connectors::PluginHandle, connectors::ConnectorError>> start(
      std::string name, connectors::PluginStartContext) override {
    // Goes through the same helper as the direct starts, so the two sides of the build comparison
    // differ in the machinery around a start and not in the start itself.
    co_return co_await start_instant(std::move(name));
  }
};

class InstantFactory final : public plugin::PluginFactory<connectors::InboundConnector> {
 public:
  std::string_view type_name() const override { return "instant"; }
  std::expected<std::unique_ptr<connectors::InboundConnector>, std::string> build(
      std::string, util::YamlValue) const override {
    return std::make_unique<Instant>();
  }
};

std::filesystem::path temp_project() {
  // mkdtemp overwrites the six trailing X characters in place, so the pattern has to be a mutable
  // string that ends in them, and afterwards it holds the real path.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kavo-bench-").string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

config::LoadedProject project_with_connectors() {
  config::LoadedProject p;
  p.config.name = "bench";
  for (int i = 0; i < kConnectors; ++i) {
    util::YamlMapping entry;
    // The type has to equal InstantFactory::type_name. The names run from c0 to c99, so no two
    // entries share one.
    entry.push_back({util::YamlValue::string("type"), util::YamlValue::string("instant")});
    entry.push_back(
        {util::YamlValue::string("name"), util::YamlValue::string("c" + std::to_string(i))});
    p.config.connectors.push_back(util::YamlValue::mapping(std::move(entry)));
  }
  return p;
}

// Owns the handles by value, so the references in the loop stay valid across each suspension. Each
// task is joined before the next is cancelled.
asio::awaitable<void> stop_all(std::vector<connectors::PluginHandle> handles) {
  for (auto& h : handles) {
    h.cancel.cancel();
    co_await h.task.join();
  }
}

void BM_BuildAsync(benchmark::State& state) {
  const auto dir = temp_project();
  util::CurrentThreadRuntime rt;
  for (auto _ : state) {
    // The closure is a temporary, and the coroutine reads its captures through it. That holds only
    // because block_on finishes within the same full expression.
    auto handles = rt.block_on([&]() -> asio::awaitable<std::vector<connectors::PluginHandle>> {
      runtime::RuntimeBuilder builder(project_with_connectors(), dir,
                                      connectors::RouterInProcess::Absent);
      // Has to come before build_async, which consumes the builder.
      builder.extra_connector_factories.push_back(std::make_shared<InstantFactory>());
      auto built = co_await std::move(builder).build_async();
      if (!built) std::abort();
      // Moves the handles out before the built runtime is destroyed at the end of the coroutine,
      // so the tasks can be stopped outside the measured time.
      co_return std::move(built->plugin_handles->handles);
    }());
    state.PauseTiming();
    // Ends this iteration's tasks before the next build, so they do not pile up on the shared
    // runtime.
    rt.block_on(stop_all(std::move(handles)));
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}

void BM_SyncBuildCursorFileAndDirectStarts(benchmark::State& state) {
  const auto dir = temp_project();
  util::CurrentThreadRuntime rt;
  for (auto _ : state) {
    auto handles = rt.block_on([&]() -> asio::awaitable<std::vector<connectors::PluginHandle>> {
      runtime::RuntimeBuilder builder(project_with_connectors(), dir,
                                      connectors::RouterInProcess::Absent);
      auto built = std::move(builder).build({}, co_await asio::this_coro::executor);
      if (!built) std::abort();
      // The directory outlives the iteration, so from the second pass on both it and the table
      // already exist. This call and IF NOT EXISTS accept that.
      std::filesystem::create_directories(dir / ".kavo");
      auto db = util::sqlite::Connection::open(dir / ".kavo/connectors.db");
      // The batch runs only if the open succeeded, since the left operand short-circuits.
      if (!db ||
          !db->execute_batch("PRAGMA journal_mode=WAL;PRAGMA busy_timeout=5000;"
                             "CREATE TABLE IF NOT EXISTS connector_cursors (name TEXT "
                             "PRIMARY KEY, cursor TEXT NOT NULL, updated_at TEXT NOT NULL);"))
        std::abort();
      std::vector<connectors::PluginHandle> handles;
      for (int i = 0; i < kConnectors; ++i) {
        handles.push_back(co_await start_instant("c" + std::to_string(i)));
      }
      // Naming a local in co_return moves it, so the vector is not copied.
      co_return handles;
    }());
    state.PauseTiming();
    rt.block_on(stop_all(std::move(handles)));
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}

std::vector<connectors::PluginHandle> start_handles(util::CurrentThreadRuntime& rt) {
  return rt.block_on([]() -> asio::awaitable<std::vector<connectors::PluginHandle>> {
    std::vector<connectors::PluginHandle> handles;
    handles.reserve(kHandles);
    for (int i = 0; i < kHandles; ++i) handles.push_back(co_await start_instant("p"));
    co_return handles;
  }());
}

void BM_ShutdownPlugins(benchmark::State& state) {
  util::CurrentThreadRuntime rt;
  for (auto _ : state) {
    state.PauseTiming();
    runtime::Runtime runtime;
    // Relies on a default-constructed Runtime already having its plugin_handles object. Filling it
    // while the clock is paused keeps the 1000 starts out of the figure.
    runtime.plugin_handles->handles = start_handles(rt);
    state.ResumeTiming();
    rt.block_on(runtime::shutdown_plugins(runtime));
  }
}

void BM_CancelAndJoinDirectly(benchmark::State& state) {
  util::CurrentThreadRuntime rt;
  for (auto _ : state) {
    state.PauseTiming();
    // Uses the same start_handles as the shutdown benchmark, so both begin from identical tasks.
    auto handles = start_handles(rt);
    state.ResumeTiming();
    rt.block_on(stop_all(std::move(handles)));
  }
}

}  // namespace

BENCHMARK(BM_BuildAsync)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncBuildCursorFileAndDirectStarts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShutdownPlugins)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelAndJoinDirectly)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
