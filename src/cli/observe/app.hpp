// The whole state of the terminal browser: the recorded runs, the selected
// run's events and pipeline graph, the selection in each pane, the focused
// pane and the freeze and quit flags. Keys act on it through apply_action; the
// loads that fill it live in data.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/observe/fork_popup.hpp"
#include "cli/observe/graph.hpp"
#include "cli/run_summary.hpp"
#include "config/pipeline.hpp"
#include "events/event.hpp"
#include "events/run_splitter.hpp"
#include "events/store/event_store.hpp"

namespace kavo::cli::observe {

enum class Pane : std::uint8_t { Runs, Graph, Events };

// What the keys of the view ask for; the loop maps keys onto these.
enum class Action : std::uint8_t { Down, Up, Enter, NextPane, PrevPane, ToggleFreeze, Refresh };

// The events pane lists at most this many events after a load, and Enter on
// the load-earlier row lists this many more.
inline constexpr std::size_t kEventPage = 100;

// What the last load of a run left behind, so that the next load of the same
// run reads only what its stream was appended since.
struct HeldStream {
  std::string stream_id;
  std::size_t run_number = 1;
  std::uint64_t last_sequence = 0;
  events::RunSplitter runs;  // the stream's events split so far
  StatusFold statuses;
  std::vector<std::string> started_steps;  // distinct, in order of first start
};

struct ObserveApp {
  std::filesystem::path project_dir;
  events::store::EventStorePtr store;

  std::vector<RunSummary> runs;
  std::size_t selected_run = 0;

  std::vector<events::Event> events;  // the selected run's own events of its stream
  std::size_t selected_event = 0;
  std::size_t window_start = 0;
  bool load_earlier_selected = false;
  std::vector<std::size_t> expanded;

  std::optional<PipelineGraph> graph;
  std::optional<std::string> graph_error;
  std::size_t selected_step = 0;

  // Drawn over the panes; while present it takes every key.
  std::optional<ForkPopup> popup;

  Pane focus = Pane::Runs;
  bool frozen = false;
  bool quit = false;

  // Kept between loads only to read less; never shown.
  RunIndex run_index;
  std::optional<HeldStream> held;

  ObserveApp(std::filesystem::path dir, events::store::EventStorePtr event_store)
      : project_dir(std::move(dir)), store(std::move(event_store)) {}

  // Moves the run selection by +1 or -1, clamped; the caller then reloads.
  void move_run_selection(int delta);
  // By run id; a stream id selects the newest run of that stream.
  void select_run_by_stream(std::string_view id);
  // Enter on the events pane: pages earlier events in, or toggles the detail.
  void activate_event();
  // Enter on the graph pane: selects the step's first start event.
  void jump_to_step_events();
  void move_step(int delta);
  void move_event_down();
  void move_event_up();
  // Opens the popup in its confirmation phase at the selected run and graph
  // step; nothing without a run, a graph or a step.
  void open_fork_popup();
};

// Applies one action as the focused pane gives it meaning; loads are awaited
// in place and their error text is returned.
boost::asio::awaitable<std::expected<void, std::string>> apply_action(ObserveApp& app,
                                                                      Action action);

}  // namespace kavo::cli::observe
