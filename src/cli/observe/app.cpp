/*
 * Changes the browser's state in answer to one action. apply_action picks the handler from the
 * focused pane; the ObserveApp methods move only indices, flags and focus, and loading is left to
 * the awaited calls, which run after the selection has moved so that they see the new one.
 * selected_event, window_start and the expanded entries are all indices into the same events list,
 * so paging earlier events in leaves them valid.
 */
#include "cli/observe/app.hpp"

#include <algorithm>

#include "cli/observe/data.hpp"

namespace kavo::cli::observe {
namespace {

// Index arithmetic of the view is 32-bit signed, clamped to the list.
std::size_t clamped(std::size_t index, int delta, std::size_t size) {
  // The empty list is answered first because the last index would be -1 and std::clamp needs a low
  // bound no higher than its high one. With size 5, index 4 and delta 1 the moved value 5 comes
  // back as 4; index 0 and delta -1 give 0.
  if (size == 0) return 0;
  const std::int64_t last = std::min<std::int64_t>(static_cast<std::int64_t>(size) - 1, INT32_MAX);
  const std::int64_t moved = static_cast<std::int64_t>(static_cast<std::int32_t>(index)) + delta;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(moved, 0, last));
}

}  // namespace

void ObserveApp::move_run_selection(int delta) {
  selected_run = clamped(selected_run, delta, runs.size());
}

// An exact run id wins over a stream id, so the whole list is searched for it first. An id that
// matches neither leaves the selection as it was.
void ObserveApp::select_run_by_stream(std::string_view id) {
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].run_id == id) {
      selected_run = i;
      return;
    }
  }
  // Runs are listed newest first: the first of the stream is its newest.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].stream_id == id) {
      selected_run = i;
      return;
    }
  }
}

void ObserveApp::activate_event() {
  if (load_earlier_selected) {
    if (window_start == 0) {
      load_earlier_selected = false;
      return;
    }
    // From a window_start of 250, two presses give 150 and 50 and the row stays selected; the
    // third gives 0, so nothing earlier is left to page in and the selection passes to the first
    // event.
    const std::size_t old = window_start;
    window_start = old > kEventPage ? old - kEventPage : 0;
    if (old <= kEventPage) {
      load_earlier_selected = false;
      selected_event = 0;
    }
    return;
  }
  auto it = std::find(expanded.begin(), expanded.end(), selected_event);
  if (it != expanded.end()) {
    expanded.erase(it);
  } else {
    expanded.push_back(selected_event);
  }
}

void ObserveApp::jump_to_step_events() {
  if (!graph || selected_step >= graph->nodes.size()) return;
  const std::string& id = graph->nodes[selected_step].id;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto* started = events[i].kind.get_if<events::WorkflowNodeStarted>();
    if (started != nullptr && started->node_id == id) {
      selected_event = i;
      focus = Pane::Events;
      return;
    }
  }
}

void ObserveApp::move_step(int delta) {
  selected_step = graph ? clamped(selected_step, delta, graph->nodes.size()) : 0;
}

void ObserveApp::move_event_down() {
  if (events.empty()) return;
  // The load-earlier row sits just above window_start, so stepping down from it lands on the first
  // listed event.
  if (load_earlier_selected) {
    load_earlier_selected = false;
    selected_event = window_start;
    return;
  }
  selected_event = clamped(selected_event, 1, events.size());
}

void ObserveApp::move_event_up() {
  if (events.empty() || load_earlier_selected) return;
  if (selected_event > window_start) {
    selected_event = std::max(selected_event - 1, window_start);
  } else if (window_start > 0) {
    load_earlier_selected = true;
  }
}

boost::asio::awaitable<std::expected<void, std::string>> apply_action(ObserveApp& app,
                                                                      Action action) {
  switch (action) {
    case Action::Down:
    case Action::Up: {
      const int delta = action == Action::Down ? 1 : -1;
      if (app.focus == Pane::Runs) {
        app.move_run_selection(delta);
        co_return co_await load_graph_pipeline(app);
      }
      if (app.focus == Pane::Graph) {
        app.move_step(delta);
      } else if (delta > 0) {
        app.move_event_down();
      } else {
        app.move_event_up();
      }
      co_return std::expected<void, std::string>{};
    }
    case Action::Enter:
      if (app.focus == Pane::Runs) co_return co_await load_graph_pipeline(app);
      if (app.focus == Pane::Graph) {
        app.jump_to_step_events();
      } else {
        app.activate_event();
      }
      co_return std::expected<void, std::string>{};
    case Action::NextPane:
      app.focus = static_cast<Pane>((static_cast<int>(app.focus) + 1) % 3);
      co_return std::expected<void, std::string>{};
    case Action::PrevPane:
      // Adding 2 modulo 3 steps back by one without going negative: pane 0 goes to pane 2.
      app.focus = static_cast<Pane>((static_cast<int>(app.focus) + 2) % 3);
      co_return std::expected<void, std::string>{};
    case Action::ToggleFreeze:
      app.frozen = !app.frozen;
      co_return std::expected<void, std::string>{};
    case Action::Refresh: {
      auto refreshed = co_await refresh_runs(app);
      // A failed refresh ends the action with its error, before the graph is loaded.
      if (!refreshed) co_return refreshed;
      co_return co_await load_graph_pipeline(app);
    }
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace kavo::cli::observe
