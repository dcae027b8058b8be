#include "cli/observe/fork.hpp"

#include "cli/observe/data.hpp"
#include "util/async/runtime.hpp"

namespace kavo::cli::observe {
namespace {

using Done = std::expected<void, std::string>;

bool is_running(const ObserveApp& app) {
  return app.popup && std::holds_alternative<ForkRunning>(app.popup->phase);
}

// Done, Enter or Esc: the new run is selected (when listed) and loaded.
boost::asio::awaitable<Done> open_new_run(ObserveApp& app, std::string new_stream) {
  app.popup.reset();
  for (std::size_t i = 0; i < app.runs.size(); ++i) {
    if (app.runs[i].stream_id == new_stream) {
      app.selected_run = i;
      break;
    }
  }
  co_return co_await load_graph_pipeline(app);
}

}  // namespace

void ObserveApp::open_fork_popup() {
  if (selected_run >= runs.size() || !graph || selected_step >= graph->nodes.size()) return;
  ForkPopup opened;
  opened.parent_stream = runs[selected_run].run_id;
  opened.fork_step = graph->nodes[selected_step].id;
  opened.opened_at = util::now();
  popup = std::move(opened);
}

boost::asio::awaitable<Done> handle_popup_key(ObserveApp& app, const Key& key,
                                              const ForkStarter& start) {
  if (!app.popup) co_return Done{};
  const bool enter = key.code == KeyCode::Enter;
  const bool esc = key.code == KeyCode::Esc;
  ForkPopup& popup = *app.popup;
  if (std::holds_alternative<ForkConfirm>(popup.phase)) {
    if (enter) {
      popup.phase = ForkRunning{};
      popup.job = start(popup.parent_stream, popup.fork_step);
    } else if (esc || (key.code == KeyCode::Char && key.ch == U'q')) {
      app.popup.reset();
    }
  } else if (std::holds_alternative<ForkRunning>(popup.phase)) {
    // Esc only hides the popup, as its footer says; the job runs on and its
    // outcome then only refreshes the run list. Every other key is ignored,
    // so the browser cannot be quit from the keyboard while the popup shows.
    if (esc) app.popup.reset();
  } else if (const auto* done = std::get_if<ForkDone>(&popup.phase)) {
    if (enter || esc) co_return co_await open_new_run(app, done->new_stream);
  } else if (enter || esc) {
    app.popup.reset();
  }
  co_return Done{};
}

boost::asio::awaitable<Done> fork_progress(ObserveApp& app) {
  if (!is_running(app)) co_return Done{};
  if (!app.popup->new_stream) {
    auto runs = co_await app.run_index.refresh(app.store);
    if (!runs) co_return std::unexpected(std::move(runs.error()));
    // The popup may have gone while the index was read.
    if (!is_running(app)) co_return Done{};
    const ForkPopup& popup = *app.popup;
    for (const RunSummary& run : *runs) {
      if (run.fork && run.fork->parent_stream_id == popup.parent_stream &&
          run.fork->fork_at_step == popup.fork_step && run.started_at >= popup.opened_at) {
        app.popup->new_stream = run.stream_id;
        break;
      }
    }
    if (!app.popup->new_stream) co_return Done{};
  }
  const std::string stream = *app.popup->new_stream;
  auto added = co_await read_stream_events(app.store, stream, app.popup->live_last_sequence + 1);
  if (!added) co_return std::unexpected(std::move(added.error()));
  if (!is_running(app) || app.popup->new_stream != stream) co_return Done{};
  for (auto& event : *added) {
    app.popup->live_last_sequence = std::max(app.popup->live_last_sequence, event.sequence);
    app.popup->live_events.push_back(std::move(event));
  }
  co_return Done{};
}

boost::asio::awaitable<Done> handle_fork_outcome(ObserveApp& app, ForkOutcome outcome) {
  if (auto refreshed = co_await refresh_runs(app); !refreshed) co_return refreshed;
  if (!is_running(app) || app.popup->job != outcome.job) co_return Done{};
  if (outcome.result) {
    app.popup->phase = ForkDone{std::move(*outcome.result), kForkedMessage};
  } else {
    app.popup->phase = ForkFailed{std::move(outcome.result.error())};
  }
  co_return Done{};
}

void spawn_fork_resume(boost::asio::any_io_executor executor, std::filesystem::path project_dir,
                       std::string parent_stream, std::string fork_step, std::uint64_t job,
                       ForkChannelPtr channel) {
  auto body = [](std::filesystem::path dir, std::string parent, std::string step,
                 std::uint64_t number, ForkChannelPtr out) -> boost::asio::awaitable<void> {
    auto result = co_await run_fork_resume(std::move(dir), parent, step);
    // A closed channel means the browser has gone: the outcome is dropped.
    (void)co_await out->put(
        ForkOutcome{std::move(result), std::move(parent), std::move(step), number});
  };
  // Never awaited: the browser does not wait for a job to leave.
  (void)util::spawn(std::move(executor), body(std::move(project_dir), std::move(parent_stream),
                                              std::move(fork_step), job, std::move(channel)));
}

}  // namespace kavo::cli::observe
