// `kavo mcp serve`: the whole process becomes an MCP server for one project.
// Standard output carries the JSON-RPC wire alone, so it is moved aside before
// anything else can print: whatever the runtime, its tools or its runs write
// to descriptor 1 lands on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "approval/build_channels.hpp"
#include "approval/replay.hpp"
#include "cli/commands.hpp"
#include "cli/observability/tools.hpp"
#include "cli/setup.hpp"
#include "cli/stop_signals.hpp"
#include "cli/unrecorded_stop.hpp"
#include "mcp_server/elicitation.hpp"
#include "mcp_server/link.hpp"
#include "mcp_server/outbound.hpp"
#include "mcp_server/serve_stdio.hpp"
#include "mcp_server/server_runs.hpp"
#include "runtime/runtime.hpp"
#include "util/async/runtime.hpp"
#include "util/io/process_exit.hpp"
#include "util/io/stdout_writer.hpp"
#include "util/process/unique_fd.hpp"

namespace kavo::cli {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kReadyLine =
    "kavo mcp serve: ready (stdio, pipelines filtered by expose.mcp)\n";

std::string os_error_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// Keeps a duplicate of descriptor 1 for the wire and points descriptor 1 at
// standard error, for the rest of the process.
std::expected<util::UniqueFd, std::string> isolate_stdout() {
  util::flush_process_output();
  util::UniqueFd saved(::fcntl(1, F_DUPFD_CLOEXEC, 3));
  if (!saved)
    return std::unexpected("could not isolate stdout for MCP wire: " + os_error_text(errno));
  while (::dup2(2, 1) < 0) {
    if (errno == EINTR) continue;
    return std::unexpected("could not isolate stdout for MCP wire: " + os_error_text(errno));
  }
  return saved;
}

// The project's default approval channel, unless it is one that cannot run
// here (the terminal: standard input carries the wire); else the client's.
std::string approval_channel_name(const config::ProjectConfig& project) {
  const auto& named = project.default_approval_channel;
  if (!named || *named == "terminal") return "mcp_elicitation";
  for (const auto& entry : project.approvals) {
    const auto* type = entry.find("type");
    const auto* name = entry.find("name");
    if (type && name && type->is_string() && name->is_string() &&
        *type->as_string() == "terminal" && *name->as_string() == *named) {
      return "mcp_elicitation";
    }
  }
  return *named;
}

// A stop signal stops every run under way, each recording "run stopped
// before it finished" as under `run` and `serve`, shuts the runtime down
// (connectors and outputs, MCP servers) and ends the process by that signal.
// The record comes first: a client kills its server a moment after the
// signal, and a second signal ends the process only once it is written.
asio::awaitable<void> stop_on_signal(std::shared_ptr<StopSignals> signals,
                                     std::shared_ptr<const runtime::Runtime> runtime,
                                     std::shared_ptr<mcp_server::ServerRuns> runs,
                                     std::shared_ptr<const mcp_server::TaskStore> tasks) {
  if (!signals->watching()) co_return;
  co_await signals->stop()->wait();
  co_await runs->record_stops();
  signals->record_written();
  co_await runs->stop_all(*tasks, mcp_server::kServerRunsStopBound);
  co_await shutdown_engine(*runtime);
  end_by_signal(signals->received());
}

asio::awaitable<CommandResult> serve_body(const McpServe& args, config::LoadedProject project,
                                          std::filesystem::path project_dir, util::UniqueFd wire,
                                          ObservabilityScope scope,
                                          asio::any_io_executor stop_executor) {
  const std::string approval_channel = approval_channel_name(project.config);
  runtime::RuntimeBuilder builder = std::move(
      runtime::RuntimeBuilder(std::move(project), project_dir, connectors::RouterInProcess::Absent)
          .with_approval_channel(approval_channel)
          .with_reasoning_channel("mcp_reasoning"));
  // Standard input carries the wire: no connector may read it.
  builder.stdin_reserved = true;
  auto built = co_await build_engine(std::move(builder));
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto runtime = std::make_shared<const runtime::Runtime>(std::move(*built));
  const auto executor = co_await asio::this_coro::executor;
  auto runs =
      std::make_shared<mcp_server::ServerRuns>(runtime->bus, report_unrecorded_stop("mcp serve"));
  auto tasks = std::make_shared<mcp_server::TaskStore>();
  auto signals = std::make_shared<StopSignals>(stop_executor, ClosedOutput::EndsQuietly,
                                               SecondSignal::AfterRecord);
  // The record of a stop, on a thread of its own: the workers may be busy
  // with hundreds of runs when the signal comes, and a client kills its
  // server a moment after.
  asio::co_spawn(stop_executor, record_on_stop(signals, [runs] { return runs->record_stops(); }),
                 asio::detached);
  asio::co_spawn(executor, stop_on_signal(signals, runtime, runs, tasks), asio::detached);

  auto channel = mcp_server::make_outbound_channel();
  auto link = std::make_shared<mcp_server::ClientLink>(std::move(channel.sender));
  CommandChannels approvals;
  auto started = co_await start_configured_approval_channels(
      approvals, runtime->project->config, runtime->bus, approval::TerminalUse::Reserved,
      approval::BusyAddress::Fail);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // Gated tool calls are put before the person behind the client.
  auto elicitation =
      mcp_server::start_elicitation_channel(std::string(mcp_server::kElicitationChannel), link,
                                            runtime->bus, co_await asio::this_coro::executor);
  std::shared_ptr<ObservabilityTools> observability;
  if (args.expose_observability) {
    (void)util::write_all(2, "kavo mcp serve: observability tools enabled (scope: " +
                                 std::string(scope_name(scope)) + ")\n");
    observability = std::make_shared<ObservabilityTools>(runtime, scope);
  }
  // Requests earlier processes left undecided reach the channels just started.
  (void)co_await approval::replay_pending_approvals(runtime->bus, approval::kStartupReplayTimeout);
  (void)util::write_all(2, kReadyLine);

  mcp_server::ServeStdioArgs serve;
  serve.input_fd = 0;
  serve.include = args.include;
  serve.exclude = args.exclude;
  serve.runtime = std::move(runtime);
  serve.output = std::move(wire);
  serve.link = std::move(link);
  serve.receiver.emplace(std::move(channel.receiver));
  serve.extension = std::move(observability);
  serve.run_pipeline = runs->runner(mcp_server::runtime_pipeline_runner(serve.runtime));
  serve.tasks = tasks;
  serve.runs = runs;
  auto served = co_await mcp_server::serve_stdio(std::move(serve));
  // A stop signal that came first (its sender may close the input too) ends
  // the process by that signal once the runs it stopped have said so.
  if (signals->received() != 0) {
    const util::OneShot never;
    co_await never.wait();
  }
  co_await mcp_server::ServerRuns::finish_cancelled(*tasks, mcp_server::kServerRunsStopBound);
  co_await approvals.stop();
  co_return served;
}

}  // namespace

CommandResult run_mcp_serve_command(const McpServe& args) {
  auto project_dir = resolve_project_dir(args.dir);
  if (!project_dir) return std::unexpected(std::move(project_dir.error()));
  auto scope = parse_observability_scope(args.observability_scope);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Loading the project imports its tools/*.py, which may print: the wire
  // must be set aside before that.
  auto wire = isolate_stdout();
  if (!wire) return std::unexpected(std::move(wire.error()));
  auto project = require_project(*project_dir);
  if (!project) return std::unexpected(std::move(project.error()));
  // Requests run in parallel, each in its own task; stop signals are taken,
  // and their record written, on a thread of their own.
  auto runtimes = build_server_runtimes();
  if (!runtimes) return std::unexpected(std::move(runtimes.error()));
  // A host program may have restored the default: a client that closed its end
  // must give the writer EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return runtimes->workers->block_on(serve_body(args, std::move(*project), *project_dir,
                                                std::move(*wire), *scope,
                                                runtimes->stopping->executor()));
}

}  // namespace kavo::cli
