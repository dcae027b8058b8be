// The start-up scan for runs whose process is gone, on a log of 100 000
// finished runs (and a few runs of this live process), against the same start
// without it: the runtime build over the project's store, as `kavo run`
// starts. The ratio of the two means is the figure that matters; the scan
// reads only the owner records of unfinished runs, so the log's size should
// not show in it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <string>

#include "events/store/factory.hpp"
#include "events/store/request_owner.hpp"
#include "runtime/dead_runs.hpp"
#include "runtime/runtime.hpp"
#include "util/async/runtime.hpp"
#include "util/sqlite/sqlite.hpp"

namespace {

using namespace kavo;
namespace asio = boost::asio;

constexpr int kRuns = 100'000;
constexpr int kLiveRuns = 10;

std::filesystem::path temp_project() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kavo-bench-").string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

config::LoadedProject project() {
  config::LoadedProject p;
  p.config.name = "bench";
  return p;
}

void insert_or_abort(util::sqlite::Statement& insert, const std::string& stream, int sequence,
                     const char* kind) {
  const std::string id = stream + "-" + std::to_string(sequence);
  if (!insert.bind_text(1, id) || !insert.bind_text(2, stream) || !insert.bind_i64(3, sequence) ||
      !insert.bind_text(4, kind) || !insert.run() || !insert.reset()) {
    std::abort();
  }
}

// A store the way a long-used project leaves it: every run finished (rows
// written directly; the scan reads no event of a finished run), and a few
// runs of this process still going.
std::filesystem::path project_with_long_log() {
  const auto dir = temp_project();
  std::filesystem::create_directories(dir / ".kavo");
  const auto path = dir / ".kavo" / "events.db";
  if (!events::store::open_store(events::store::StoreBackend::Sqlite{path})) std::abort();
  auto db = util::sqlite::Connection::open(path);
  if (!db || !db->execute_batch("BEGIN")) std::abort();
  auto insert = db->prepare(
      "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) "
      "VALUES (?1, ?2, ?3, '2026-01-01T00:00:00Z', ?4, '{}', 'engine')");
  if (!insert) std::abort();
  for (int run = 0; run < kRuns; ++run) {
    const std::string stream = "pipeline-bench-" + std::to_string(run);
    insert_or_abort(*insert, stream, 1, "pipeline_requested");
    insert_or_abort(*insert, stream, 2, "pipeline_completed");
  }
  const auto& me = events::store::current_request_owner();
  if (!me) std::abort();
  auto owner = db->prepare(
      "INSERT INTO request_owners (request_id, boot_id, pid, start_ticks, pid_ns) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!owner) std::abort();
  for (int run = 0; run < kLiveRuns; ++run) {
    const std::string key = events::store::run_owner_key("live-" + std::to_string(run),
                                                         util::Uuid::new_v4().to_string());
    if (!owner->bind_text(1, key) || !owner->bind_text(2, me->boot_id) ||
        !owner->bind_i64(3, me->pid) || !owner->bind_u64(4, me->start_ticks) ||
        !owner->bind_text(5, me->pid_ns) || !owner->run() || !owner->reset()) {
      std::abort();
    }
  }
  if (!db->execute_batch("COMMIT")) std::abort();
  return dir;
}

const std::filesystem::path& shared_project() {
  static const std::filesystem::path dir = project_with_long_log();
  return dir;
}

void start(benchmark::State& state, bool scan) {
  const auto& dir = shared_project();
  util::CurrentThreadRuntime rt;
  for (auto _ : state) {
    rt.block_on([&]() -> asio::awaitable<void> {
      runtime::RuntimeBuilder builder(project(), dir, connectors::RouterInProcess::Absent);
      auto built = std::move(builder).build({}, co_await asio::this_coro::executor);
      if (!built) std::abort();
      if (scan && !(co_await runtime::settle_dead_runs(built->bus)).empty()) std::abort();
    }());
  }
}

void BM_StartWithoutScan(benchmark::State& state) {
  start(state, false);
}

void BM_StartWithScan(benchmark::State& state) {
  start(state, true);
}

}  // namespace

BENCHMARK(BM_StartWithoutScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartWithScan)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
