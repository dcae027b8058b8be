// `kavo serve`: the project's pipelines as a long-lived service. Each
// PipelineRequested for a served pipeline, published here or appended to the
// store by another process, becomes a run on that event's stream. Requests of
// the served pipelines that no run claimed since the last serve stopped (or
// was killed) are caught up at start.
#include <algorithm>
#include <csignal>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/commands.hpp"
#include "cli/serve_banner.hpp"
#include "cli/serve_positions.hpp"
#include "cli/setup.hpp"
#include "cli/stop_signals.hpp"
#include "cli/unrecorded_stop.hpp"
#include "events/store/watcher.hpp"
#include "handlers/event_router.hpp"
#include "runtime/store_open.hpp"
#include "util/async/oneshot.hpp"
#include "util/async/runtime.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::cli {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

std::expected<std::vector<std::string>, std::string> served_pipelines(
    const Serve& args, const config::LoadedProject& project) {
  std::vector<std::string> available;
  for (const auto& [name, pipeline] : project.pipelines) available.push_back(name);
  if (args.all) {
    if (available.empty()) {
      return std::unexpected(std::string("--all requires at least one pipeline in the project"));
    }
    return available;
  }
  if (args.pipelines.empty()) {
    return std::unexpected(
        std::string("missing pipeline name. Pass one or more pipeline names, or `--all`."));
  }
  std::vector<std::string> served = args.pipelines;
  std::ranges::sort(served);
  served.erase(std::unique(served.begin(), served.end()), served.end());
  std::vector<std::string> missing;
  for (const auto& name : served) {
    if (!project.pipelines.contains(name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    return std::unexpected("pipeline(s) not found: " + joined(missing) + ". Available: " +
                           (available.empty() ? std::string("(none)") : joined(available)));
  }
  return served;
}

// Ends when a stop signal came; at once when the signals cannot be watched.
asio::awaitable<bool> interrupted(const StopSignals& signals) {
  if (!signals.watching()) co_return true;
  co_await signals.stop()->wait();
  co_return true;
}

asio::awaitable<bool> router_ended(std::shared_ptr<handlers::EventRouter> router) {
  co_await router->finished();
  co_return false;
}

struct ServeSetup {
  config::LoadedProject project;
  std::vector<std::string> served;
  std::filesystem::path project_dir;
  const Serve& args;
  asio::any_io_executor workers;
  // Where stop signals are taken and the runs' record written: the workers
  // may be busy with the runs when a signal comes.
  asio::any_io_executor stopping;
};

events::store::WatcherSettings watcher_settings(const runtime::StoreWatcherSettings& settings) {
  return {settings.poll_interval, settings.batch_limit, settings.max_full_batches};
}

asio::awaitable<CommandResult> serve_loop(ServeSetup setup) {
  const Serve& args = setup.args;
  auto channel_name = resolve_approval_channel(args.approval, setup.project);
  const config::ProjectConfig project_config = setup.project.config;
  // The loaded settings do not say whether `context:` was written; settings equal to
  // the engine's defaults are the defaults either way.
  const bool context_set =
      project_config.runtime && project_config.runtime->context != config::ContextWindowConfig{};
  // The router here runs what the connectors request.
  runtime::RuntimeBuilder builder(std::move(setup.project), setup.project_dir,
                                  connectors::RouterInProcess::Running);
  runtime::StoreWatcherSettings polling;
  polling.poll_interval = std::chrono::milliseconds(args.poll_interval_ms);
  builder.watcher = polling;
  if (channel_name) (void)std::move(builder).with_approval_channel(*channel_name);

  // Requests recorded from before the connectors start are run, also those
  // published while the rest starts, the banner is printed or the router is full.
  auto store = co_await runtime::open_project_store_async(builder.project(), setup.project_dir);
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto from = co_await (*store)->max_global_seq();
  if (!from) co_return std::unexpected(from.error().message());
  builder.store = std::move(*store);

  auto built = co_await build_engine(std::move(builder));
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto runtime = std::make_shared<const runtime::Runtime>(std::move(*built));

  CommandChannels channels;
  auto approvals =
      co_await start_approval_channels(channels, project_config, runtime->bus, args.approval,
                                       args.callback_url, approval::BusyAddress::Wait);
  if (!approvals) co_return std::unexpected(std::move(approvals.error()));

  // The banner promises that requests appended from now on are seen: it waits
  // until the watcher has taken its starting position in the log.
  auto watching = std::make_shared<util::OneShot>();
  auto watcher = events::store::StoreWatcher::start(setup.workers, runtime->store, runtime->bus,
                                                    watcher_settings(runtime->watcher),
                                                    [watching](std::uint64_t) { watching->set(); });
  auto backend = locate_project_store(setup.project_dir);
  // Dropping the watcher sends its stop signal; the channels end with the runtime.
  if (!backend) co_return std::unexpected(std::move(backend.error()));

  handlers::EventRouter::ServedSet filter;
  if (!args.all) filter.emplace(setup.served.begin(), setup.served.end());
  // Each served pipeline is taken up where the last serve left it: requests
  // after that which no run claimed are run now, in their streams' order.
  auto window = co_await serve_window(runtime->store, std::move(filter), setup.served, *from);
  std::uint64_t catching_up = 0;
  if (!window.after_for.empty()) {
    auto waiting = co_await handlers::count_unclaimed_requests(runtime->store, window, *from);
    if (waiting) catching_up = *waiting;
  }
  auto router = handlers::EventRouter::start(setup.workers, runtime, window);
  router->on_stop_record_failed(report_unrecorded_stop("serve"));
  ServePositions positions(runtime->store, router, window, setup.served);
  co_await positions.begin(setup.workers);
  // Ctrl+C, a terminate and a hang-up are ours from before the banner on.
  // A reader of the request lines that went away stops serving as SIGTERM does.
  auto signals =
      std::make_shared<StopSignals>(setup.stopping, ClosedOutput::Stops, SecondSignal::AfterRecord);
  // The runs under way are recorded stopped as soon as a stop comes.
  asio::co_spawn(setup.stopping,
                 record_on_stop(signals, [router] { return router->record_stops(); }),
                 asio::detached);
  co_await watching->wait();
  auto& out = util::stdout_writer();
  out.write(serve_banner(setup.served, args.all, banner_store_text(*backend), args.poll_interval_ms,
                         context_set));
  if (catching_up > 0) {
    out.write("  catching up " + std::to_string(catching_up) +
              " request(s) recorded before this start that no run has taken\n");
  }
  (void)out.flush();

  const auto ended = co_await (interrupted(*signals) || router_ended(router));
  // The runs under way are recorded stopped before anything else: a service
  // manager kills a server that takes long to stop. A second signal ends the
  // process only once that is written.
  co_await router->record_stops();
  if (ended.index() == 0) {
    signals->record_written();
    out.write("\nshutting down\xe2\x80\xa6\n");
    (void)out.flush();
  }
  // Runs in flight end first, each with its PipelineCompleted.
  (void)co_await router->stop();
  // Requests not started stay in the log for the next start to catch up.
  co_await positions.finish();
  co_await watcher.shutdown();
  co_await shutdown_engine(*runtime);
  co_await channels.stop();
  // Ctrl+C is the way to stop a service and ends it normally; any other
  // signal ends the process by that signal once everything has stopped.
  if (int signal = signals->received(); signal != 0 && signal != SIGINT) end_by_signal(signal);
  co_return CommandResult{};
}

}  // namespace

CommandResult run_serve_command(const Serve& args) {
  auto dir = resolve_project_dir(args.dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto project = require_project(*dir);
  if (!project) return std::unexpected(std::move(project.error()));
  auto served = served_pipelines(args, *project);
  if (!served) return std::unexpected(std::move(served.error()));
  auto runtimes = build_server_runtimes();
  if (!runtimes) return std::unexpected(std::move(runtimes.error()));
  return runtimes->workers->block_on(
      serve_loop(ServeSetup{std::move(*project), std::move(*served), std::move(*dir), args,
                            runtimes->workers->executor(), runtimes->stopping->executor()}));
}

}  // namespace kavo::cli
