// The observe view's redraw against writing the frame it produces: a run of
// 500 steps and 100 000 events drawn into a 120x40 buffer and its full
// repaint written to /dev/null, against writing the same bytes only. Drawn
// with the default window (the last 100 events) and with the window paged
// back to the first event while the newest stays selected, which must cost
// about the same: only items that can be seen are described.
//
// Then a refresh (run list and selected run) after 10 new events on the
// selected run (1 000 events, 1 000 runs) in a log of 1 000 000 events against
// one of 100 000: reading only what is new, the log's size must barely count.
// The full reload from scratch of the large log is reported beside it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "cli/observe/app.hpp"
#include "cli/observe/data.hpp"
#include "cli/observe/ui.hpp"
#include "events/store/factory.hpp"
#include "util/async/runtime.hpp"

namespace {

using namespace kavo;
using kavo::cli::observe::Buffer;
using kavo::cli::observe::ObserveApp;

constexpr std::size_t kSteps = 500;
constexpr std::size_t kEvents = 100'000;

ObserveApp& big_app() {
  static ObserveApp app = [] {
    ObserveApp out({}, nullptr);
    std::vector<config::PipelineStep> steps;
    for (std::size_t i = 0; i < kSteps; ++i) {
      config::PipelineStep step;
      step.id = "step-" + std::to_string(i);
      if (i > 0) step.depends_on.push_back("step-" + std::to_string(i / 2));
      step.kind = config::AgentStep{"writer", "t"};
      steps.push_back(std::move(step));
    }
    cli::RunSummary run;
    run.stream_id = "run";
    run.pipeline = "big";
    out.runs.push_back(run);
    out.events.reserve(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) {
      const std::string id = "step-" + std::to_string(i % kSteps);
      events::EventKind kind =
          i % 3 == 0 ? events::EventKind(events::WorkflowNodeStarted{id, "d"})
          : i % 3 == 1
              ? events::EventKind(events::ResponseReady{"c", "answer text of some length\nsecond"})
              : events::EventKind(events::WorkflowNodeCompleted{id, true});
      out.events.push_back(events::Event::create("run", std::move(kind), "engine"));
    }
    out.graph = cli::observe::render_pipeline_graph(steps, out.events);
    out.window_start = kEvents - cli::observe::kEventPage;
    out.selected_event = kEvents - 1;
    out.focus = cli::observe::Pane::Events;
    return out;
  }();
  return app;
}

// A full repaint as a terminal receives it: each row addressed, then each
// cell with its colours and attributes.
std::string repaint_bytes(const Buffer& buffer) {
  std::string out;
  out.reserve(static_cast<std::size_t>(buffer.width() * buffer.height()) * 16);
  for (int y = 0; y < buffer.height(); ++y) {
    out += "\x1b[" + std::to_string(y + 1) + ";1H";
    for (int x = 0; x < buffer.width(); ++x) {
      const auto& cell = buffer.at(x, y);
      if (cell.text.empty()) continue;
      out += "\x1b[0";
      if (cell.style.bold) out += ";1";
      if (cell.style.italic) out += ";3";
      if (cell.style.reversed) out += ";7";
      out += "m";
      out += cell.text;
    }
  }
  return out;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void redraw(benchmark::State& state, std::size_t window_start) {
  ObserveApp& app = big_app();
  app.window_start = window_start;
  const int fd = ::open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    Buffer buffer(120, 40);
    cli::observe::draw_observe(buffer, app);
    write_all(fd, repaint_bytes(buffer));
  }
  ::close(fd);
  app.window_start = kEvents - cli::observe::kEventPage;
}

void BM_RedrawDefaultWindow(benchmark::State& state) {
  redraw(state, kEvents - 100);
}
void BM_RedrawPagedBackToZero(benchmark::State& state) {
  redraw(state, 0);
}

void BM_WriteRepaintOnly(benchmark::State& state) {
  Buffer buffer(120, 40);
  cli::observe::draw_observe(buffer, big_app());
  const std::string bytes = repaint_bytes(buffer);
  const int fd = ::open("/dev/null", O_WRONLY);
  for (auto _ : state) write_all(fd, bytes);
  ::close(fd);
}

constexpr std::size_t kRuns = 1'000;
constexpr std::size_t kRunEvents = 1'000;

// A temporary folder removed at exit.
struct LogDir {
  std::filesystem::path path;
  LogDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kavo-bench-observe-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~LogDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// A store of `total` events: 1 000 runs, the newest of which ("run-0999")
// holds 1 000 events, the rest spread over the runs' step streams. Rows go
// in through SQL in one transaction: the store reads them as it wrote them.
std::filesystem::path build_log(const std::filesystem::path& dir, std::size_t total) {
  const std::filesystem::path db = dir / ("events-" + std::to_string(total) + ".db");
  {
    auto store = events::store::open_store(events::store::StoreBackend::Sqlite{db});
    if (!store) std::abort();
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) std::abort();
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO events(event_id, stream_id, sequence, timestamp, kind_tag, data, "
                     "source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'engine')",
                     -1, &insert, nullptr);
  std::map<std::string, std::uint64_t> sequences;
  const auto add = [&](std::string stream, events::EventKind kind, std::int64_t second) {
    events::Event event = events::Event::create(std::move(stream), std::move(kind), "engine");
    event.timestamp = {1767261600 + second, 0};
    event.sequence = ++sequences[event.stream_id];
    const std::string id = event.id.to_string();
    const std::string json = event.to_json_text();
    const std::string stamp = util::to_rfc3339(event.timestamp, util::UtcSuffix::NumericUtc);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, event.stream_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(event.sequence));
    sqlite3_bind_text(insert, 4, stamp.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, std::string(event.kind.kind_tag()).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, json.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  };
  std::size_t written = 0;
  for (std::size_t run = 0; run < kRuns; ++run, ++written) {
    char name[16];
    std::snprintf(name, sizeof name, "run-%04zu", run);
    add(name, events::PipelineRequested{"demo", {{"topic", "t"}}}, static_cast<std::int64_t>(run));
  }
  for (std::size_t i = 1; i < kRunEvents; ++i, ++written) {
    add("run-0999", events::WorkflowNodeStarted{"s" + std::to_string(i % 50), ""}, 2000);
  }
  for (std::size_t i = 0; written < total; ++i, ++written) {
    char name[32];
    std::snprintf(name, sizeof name, "run-%04zu:step:s", i % kRuns);
    add(name, events::AgentProcessingStarted{"c"}, 3000);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  return db;
}

const std::filesystem::path& log_of(std::size_t total) {
  static LogDir dir;
  static std::map<std::size_t, std::filesystem::path> logs;
  auto it = logs.find(total);
  if (it == logs.end()) it = logs.emplace(total, build_log(dir.path, total)).first;
  return it->second;
}

void refresh_after_appends(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0));
  const std::filesystem::path db = log_of(total);
  util::CurrentThreadRuntime runtime;
  auto app = runtime.block_on(cli::observe::start_observe(events::store::StoreBackend::Sqlite{db},
                                                          db.parent_path(), "run-0999"));
  if (!app) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 10; ++i) {
      events::Event event =
          events::Event::create("run-0999", events::WorkflowNodeStarted{"s1", ""}, "engine");
      if (!runtime.block_on(app->store->append(event))) std::abort();
    }
    state.ResumeTiming();
    if (!runtime.block_on(cli::observe::apply_action(*app, cli::observe::Action::Refresh))) {
      std::abort();
    }
  }
}

void BM_RefreshAfterTenEvents(benchmark::State& state) {
  refresh_after_appends(state);
}

void BM_FullReload(benchmark::State& state) {
  const std::filesystem::path db = log_of(static_cast<std::size_t>(state.range(0)));
  util::CurrentThreadRuntime runtime;
  for (auto _ : state) {
    auto app = runtime.block_on(cli::observe::start_observe(events::store::StoreBackend::Sqlite{db},
                                                            db.parent_path(), "run-0999"));
    if (!app) std::abort();
    benchmark::DoNotOptimize(app->runs.size());
  }
}

BENCHMARK(BM_RedrawDefaultWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedrawPagedBackToZero)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRepaintOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshAfterTenEvents)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);
BENCHMARK(BM_FullReload)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
