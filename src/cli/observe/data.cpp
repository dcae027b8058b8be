#include "cli/observe/data.hpp"

#include <system_error>

#include "cli/stream_prefix.hpp"
#include "config/loader.hpp"
#include "events/store/factory.hpp"
#include "handlers/stream_runs.hpp"

namespace kavo::cli::observe {
namespace {

// Steps standing in for a pipeline file that cannot be read: the started
// steps in order of first start, each depending on the one before.
std::vector<config::PipelineStep> substitute_steps(const std::vector<std::string>& started) {
  std::vector<config::PipelineStep> steps;
  steps.reserve(started.size());
  for (std::size_t k = 0; k < started.size(); ++k) {
    config::PipelineStep step;
    step.id = started[k];
    if (k > 0) step.depends_on.push_back(started[k - 1]);
    step.kind = config::AgentStep{};
    steps.push_back(std::move(step));
  }
  return steps;
}

// Splits what the stream was appended and keeps the held run's own events.
std::vector<events::Event> fold_into(HeldStream& held, std::vector<events::Event> added) {
  std::vector<events::Event> own;
  for (events::Event& event : added) {
    held.last_sequence = std::max(held.last_sequence, event.sequence);
    if (held.runs.add(event) != held.run_number) continue;
    own.push_back(std::move(event));
  }
  for (const events::Event& event : own) {
    held.statuses.add(event);
    if (const auto* started = event.kind.get_if<events::WorkflowNodeStarted>()) {
      if (std::find(held.started_steps.begin(), held.started_steps.end(), started->node_id) ==
          held.started_steps.end()) {
        held.started_steps.push_back(started->node_id);
      }
    }
  }
  return own;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<events::Event>, std::string>> read_stream_events(
    events::store::EventStorePtr store, std::string stream_id, std::uint64_t from_seq) {
  auto events = co_await store->read_stream(stream_id, from_seq);
  if (!events) {
    co_return std::unexpected("failed to read stream " + stream_id + ": " +
                              events.error().message());
  }
  co_return std::move(*events);
}

boost::asio::awaitable<std::expected<void, std::string>> refresh_runs(ObserveApp& app) {
  // A run keeps its stream and its number there; its id changes when a
  // second run joins its stream.
  std::optional<std::pair<std::string, std::size_t>> remembered;
  if (app.selected_run < app.runs.size()) {
    const RunSummary& run = app.runs[app.selected_run];
    remembered.emplace(run.stream_id, run.run_number);
  }
  auto runs = co_await app.run_index.refresh(app.store);
  if (!runs) co_return std::unexpected(std::move(runs.error()));
  // A log that shrank may hold other events under the same sequences.
  if (app.run_index.started_over()) app.held.reset();
  app.runs = std::move(*runs);
  app.selected_run = 0;
  if (remembered) {
    for (std::size_t i = 0; i < app.runs.size(); ++i) {
      if (app.runs[i].stream_id == remembered->first &&
          app.runs[i].run_number == remembered->second) {
        app.selected_run = i;
        break;
      }
    }
  }
  co_return std::expected<void, std::string>{};
}

std::optional<std::filesystem::path> pipeline_file(const std::filesystem::path& project_dir,
                                                   std::string_view pipeline) {
  // The name comes from the log: only a plain file name may be joined.
  if (pipeline.empty() || pipeline == "." || pipeline == ".." ||
      pipeline.find('/') != std::string_view::npos ||
      pipeline.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::filesystem::path dir = project_dir / "pipelines";
  std::filesystem::path yml = dir / (std::string(pipeline) + ".yml");
  std::error_code error;
  (void)std::filesystem::status(yml, error);
  if (!error) return yml;
  return dir / (std::string(pipeline) + ".yaml");
}

namespace {

std::size_t newest_window(std::size_t events) {
  return events >= kEventPage ? events - kEventPage : 0;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> load_graph_pipeline(ObserveApp& app) {
  if (app.selected_run >= app.runs.size()) {
    app.events.clear();
    app.graph.reset();
    app.held.reset();
    co_return std::expected<void, std::string>{};
  }
  const RunSummary run = app.runs[app.selected_run];
  const bool same =
      app.held && app.held->stream_id == run.stream_id && app.held->run_number == run.run_number;
  // Untouched, the pane follows the newest event as the run goes on.
  const bool at_newest =
      !same || (!app.load_earlier_selected && app.selected_event + 1 >= app.events.size() &&
                app.window_start == newest_window(app.events.size()));
  const std::uint64_t from = same ? app.held->last_sequence + 1 : 1;
  auto added = co_await read_stream_events(app.store, run.stream_id, from);
  if (!added) co_return std::unexpected(std::move(added.error()));

  if (!same) {
    app.held = HeldStream{run.stream_id, run.run_number, 0, {}, {}, {}};
    app.events.clear();
  }
  std::vector<events::Event> own = fold_into(*app.held, std::move(*added));
  app.events.insert(app.events.end(), std::make_move_iterator(own.begin()),
                    std::make_move_iterator(own.end()));

  // A reload of the same run only adds events: a place the user chose in the
  // events pane stays where it was. Another run starts at its newest event.
  const std::size_t n = app.events.size();
  if (!same) app.expanded.clear();
  if (at_newest) {
    app.window_start = newest_window(n);
    app.load_earlier_selected = false;
    app.selected_event = n > 0 ? n - 1 : 0;
  }
  app.graph_error.reset();
  std::optional<std::string> step_shown;
  if (same && app.graph && app.selected_step < app.graph->nodes.size())
    step_shown = app.graph->nodes[app.selected_step].id;

  std::optional<std::vector<config::PipelineStep>> steps;
  if (auto path = pipeline_file(app.project_dir, run.pipeline)) {
    auto loaded = config::load_pipeline_file(*path, {});
    if (loaded) {
      steps = std::move(loaded->steps);
    } else {
      app.graph_error = "pipeline config not loadable: " + loaded.error().message();
    }
  } else {
    app.graph_error = "pipeline config not loadable: invalid pipeline name";
  }
  if (!steps) steps = substitute_steps(app.held->started_steps);
  PipelineGraph graph = render_pipeline_graph(*steps, {});
  app.held->statuses.apply(graph);
  app.graph = std::move(graph);
  // The selected step stays selected while the graph still has it.
  app.selected_step = 0;
  for (std::size_t i = 0; step_shown && i < app.graph->nodes.size(); ++i) {
    if (app.graph->nodes[i].id == *step_shown) {
      app.selected_step = i;
      break;
    }
  }
  co_return std::expected<void, std::string>{};
}

namespace {

// What `-r` names, read as every command reads a run id: a stream id or its
// unique start, then "#n". A number the stream does not hold is refused; an id
// that names no run selects none, and the newest run stays selected.
boost::asio::awaitable<std::expected<std::string, std::string>> preselected_run(
    const ObserveApp& app, std::string given) {
  auto named = co_await resolve_run_prefix(app.store, given);
  if (!named) co_return std::unexpected(std::move(named.error()));
  if (!named->number) co_return std::move(named->stream_id);
  std::size_t count = 0;
  for (const RunSummary& run : app.runs) {
    if (run.stream_id != named->stream_id) continue;
    if (run.run_number == *named->number) co_return run.run_id;
    ++count;
  }
  if (count == 0) co_return std::move(given);
  co_return std::unexpected(handlers::no_such_run_message(named->stream_id, *named->number, count));
}

}  // namespace

boost::asio::awaitable<std::expected<ObserveApp, std::string>> start_observe(
    events::store::StoreBackend backend, std::filesystem::path project_dir,
    std::optional<std::string> run) {
  auto store = co_await events::store::open_store_async(std::move(backend));
  if (!store) co_return std::unexpected("failed to open event store: " + store.error().message());
  ObserveApp app(std::move(project_dir), std::move(*store));
  if (auto loaded = co_await refresh_runs(app); !loaded) co_return std::unexpected(loaded.error());
  if (run) {
    auto named = co_await preselected_run(app, std::move(*run));
    if (!named) co_return std::unexpected(std::move(named.error()));
    app.select_run_by_stream(*named);
  }
  if (auto loaded = co_await load_graph_pipeline(app); !loaded) {
    co_return std::unexpected(loaded.error());
  }
  co_return app;
}

}  // namespace kavo::cli::observe
