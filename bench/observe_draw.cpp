// The observe view's redraw against writing the frame it produces: a run of
// 500 steps and 100 000 events drawn into a 120x40 buffer and its full
// repaint written to /dev/null, against writing the same bytes only. Drawn
// with the default window (the last 100 events) and with the window paged
// back to the first event while the newest stays selected, which must cost
// about the same: only items that can be seen are described.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "cli/observe/app.hpp"
#include "cli/observe/ui.hpp"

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

BENCHMARK(BM_RedrawDefaultWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedrawPagedBackToZero)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRepaintOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
