// One turn of the browser's loop against its natural limit, in the same run:
// over a run of 500 steps and 100 000 events, a decoded Down in the events
// pane, the key handling, the frame drawn and presented through ncurses to
// /dev/null (TERM=xterm-256color), against drawing the frame and writing its
// full repaint to /dev/null. The ratio is the figure that matters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#ifndef NCURSES_WIDECHAR
// Set before curses.h is read, because ncurses declares its wide-character functions only when
// this macro is on; the guard keeps a value already given by the build.
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/observe/app.hpp"
#include "cli/observe/keys.hpp"
#include "cli/observe/mod.hpp"
#include "cli/observe/screen.hpp"
#include "cli/observe/ui.hpp"
#include "util/async/runtime.hpp"

namespace {

using namespace kavo;
using kavo::cli::observe::Buffer;
using kavo::cli::observe::ObserveApp;

constexpr std::size_t kSteps = 500;
constexpr std::size_t kEvents = 100'000;

// Built once, on the first call, and shared by both benchmarks. They call it before their timed
// loops, so the building is not measured. The object is mutable and keeps its state between them,
// hence each turn sets selected_event itself.
ObserveApp& big_app() {
  static ObserveApp app = [] {
    ObserveApp out({}, nullptr);
    std::vector<config::PipelineStep> steps;
    for (std::size_t i = 0; i < kSteps; ++i) {
      config::PipelineStep step;
      step.id = "step-" + std::to_string(i);
      // Depending on step i/2 makes a binary tree: step-1 hangs on step-0, step-2 and step-3 on
      // step-1, step-499 on step-249. Since i/2 is below i, no cycle can arise.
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
      // Ids repeat every 500 events and kinds every 3. Event 0 starts step-0, and event 500
      // completes it, as 500 % 3 is 2.
      const std::string id = "step-" + std::to_string(i % kSteps);
      events::EventKind kind =
          i % 3 == 0 ? events::EventKind(events::WorkflowNodeStarted{id, "d"})
          : i % 3 == 1
              ? events::EventKind(events::ResponseReady{"c", "answer text of some length\nsecond"})
              : events::EventKind(events::WorkflowNodeCompleted{id, true});
      out.events.push_back(events::Event::create("run", std::move(kind), "engine"));
    }
    // Needs the full event list, so it comes after the loop above.
    out.graph = cli::observe::render_pipeline_graph(steps, out.events);
    out.window_start = kEvents - cli::observe::kEventPage;
    out.focus = cli::observe::Pane::Events;
    return out;
  }();
  return app;
}

// Each turn starts from the same selection, so every Down moves.
constexpr std::size_t kStart = kEvents - 50;

// Writes every cell with its own attribute sequence, with no merging of equal neighbours and no
// comparison with an earlier frame. A bold reversed "x" becomes ESC[0;1;7mx.
std::string repaint_bytes(const Buffer& buffer) {
  std::string out;
  out.reserve(static_cast<std::size_t>(buffer.width() * buffer.height()) * 16);
  for (int y = 0; y < buffer.height(); ++y) {
    // Terminal rows count from 1, so buffer row 0 is addressed as ESC[1;1H.
    out += "\x1b[" + std::to_string(y + 1) + ";1H";
    for (int x = 0; x < buffer.width(); ++x) {
      const auto& cell = buffer.at(x, y);
      if (cell.text.empty()) continue;
      // The leading 0 clears what the previous cell switched on, so no codes for switching off are
      // needed.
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

void BM_LoopTurn(benchmark::State& state) {
  ::setenv("TERM", "xterm-256color", 1);
  // TERM is set before the screen opens, since ncurses looks up the terminal description at that
  // point.
  FILE* out = std::fopen("/dev/null", "w");
  FILE* in = std::fopen("/dev/null", "r");
  auto screen = cli::observe::Screen::open(out, in);
  if (!screen) {
    state.SkipWithError(screen.error().c_str());
    return;
  }
  ::resizeterm(40, 120);
  util::CurrentThreadRuntime rt;
  ObserveApp& app = big_app();
  const std::vector<cli::observe::RawInput> down = {{true, static_cast<std::uint32_t>(KEY_DOWN)}};
  for (auto _ : state) {
    app.selected_event = kStart;
    for (const auto& key : cli::observe::decode_keys(down)) {
      if (!rt.block_on(cli::observe::handle_key(app, key))) std::abort();
    }
    // Buffer takes width first, resizeterm above takes lines first.
    Buffer buffer(screen->width(), screen->height());
    cli::observe::draw_observe(buffer, app);
    screen->present(buffer);
  }
  // The screen was opened on these two streams, so it is closed before them.
  screen->close();
  std::fclose(out);
  std::fclose(in);
}

void BM_DrawAndWriteRepaint(benchmark::State& state) {
  ObserveApp& app = big_app();
  const int fd = ::open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    // The row one Down from kStart leads to, so that both benchmarks draw the same selection.
    app.selected_event = kStart + 1;
    Buffer buffer(120, 40);
    cli::observe::draw_observe(buffer, app);
    const std::string bytes = repaint_bytes(buffer);
    (void)!::write(fd, bytes.data(), bytes.size());
  }
  ::close(fd);
}

}  // namespace

BENCHMARK(BM_LoopTurn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawAndWriteRepaint)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
