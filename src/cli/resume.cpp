// `kavo resume`: fork-resume a recorded run from one of its steps, or with
// --dry-run only show what would be frozen and what would run again.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/commands.hpp"
#include "cli/pipeline_command.hpp"
#include "cli/resume_plan_text.hpp"
#include "cli/setup.hpp"
#include "cli/stop_signals.hpp"
#include "cli/stream_prefix.hpp"
#include "cli/terminal_style.hpp"
#include "cli/wait_notice.hpp"
#include "events/store/factory.hpp"
#include "handlers/resume_pipeline.hpp"
#include "handlers/resume_plan.hpp"
#include "util/io/stdout_writer.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::cli {
namespace {

namespace asio = boost::asio;

constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kReset = "\x1b[0m";

// Works on the store directly, with no engine or channels started. The project and folder are
// taken by value so that the coroutine owns them; `args` is a reference, which holds because the
// caller blocks until the coroutine ends.
asio::awaitable<CommandResult> dry_run(config::LoadedProject project,
                                       std::filesystem::path project_dir, const Resume& args) {
  auto backend = locate_project_store(project_dir);
  if (!backend) co_return std::unexpected(std::move(backend.error()));
  // Comes before the open, so that a failed check ends the command without opening the store.
  if (auto present = require_store_file(*backend, "Cannot dry-run resume."); !present) {
    co_return std::unexpected(std::move(present.error()));
  }
  auto store = co_await events::store::open_store_async(*backend);
  if (!store) co_return std::unexpected("failed to open event store: " + store.error().message());
  // The user may give just the start of an id; from here on the full id of the resolved run is
  // used.
  auto parent = co_await resolve_run_prefix(*store, args.stream);
  if (!parent) co_return std::unexpected(std::move(parent.error()));
  auto plan =
      co_await handlers::build_resume_plan(*store, project, nullptr, parent->id(), args.from_step);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  write_styled(resume_plan_text(*plan, true));
  co_return CommandResult{};
}

// Starts the engine, then the channels, then resolves and plans the resume, and only then prints
// the plan and runs. A failure in any of the steps before the plan is printed returns its error
// with nothing on the report.
asio::awaitable<CommandResult> resume_run(config::LoadedProject project,
                                          std::filesystem::path project_dir, const Resume& args) {
  // Must read `project` before it is moved into the builder below.
  auto channel_name = resolve_approval_channel(args.approval, project);
  // A copy, because the approval channels need the configuration after the project has gone to the
  // builder.
  const config::ProjectConfig project_config = project.config;
  runtime::RuntimeBuilder builder(std::move(project), std::move(project_dir),
                                  connectors::RouterInProcess::Absent);
  if (channel_name) (void)std::move(builder).with_approval_channel(*channel_name);
  auto built = co_await build_engine(std::move(builder));
  if (!built) co_return std::unexpected(std::move(built.error()));
  const runtime::Runtime& runtime = *built;

  // Declared after the engine, so it is destroyed before it on every return.
  CommandChannels channels;
  auto approvals =
      co_await start_approval_channels(channels, project_config, runtime.bus, args.approval,
                                       args.callback_url, approval::BusyAddress::Fail);
  if (!approvals) co_return std::unexpected(std::move(approvals.error()));
  auto reasoning = co_await start_reasoning_channel(channels, runtime.bus);
  if (!reasoning) co_return std::unexpected(std::move(reasoning.error()));

  auto parent = co_await resolve_run_prefix(runtime.store, args.stream);
  if (!parent) co_return std::unexpected(std::move(parent.error()));
  // This plan is for display: `resume_pipeline` is given the parent id and step again, not the
  // plan.
  auto plan = co_await handlers::plan_resume(runtime, parent->id(), args.from_step);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // A stop signal stops the new run as Ctrl+C stops `kavo run`; the process
  // then ends by that signal, after the runtime's shutdown. A reader of the
  // report that went away stops it too, and the process ends by SIGPIPE.
  StopSignals signals(co_await asio::this_coro::executor, ClosedOutput::Stops);
  auto& out = util::stdout_writer();
  // Flushed right after, so the plan is out before the new run writes to the same output.
  write_styled(resume_plan_text(*plan, false));
  (void)out.flush();
  // Lives across the run that is handed its callback. When the run returns an error, its
  // destructor writes the line.
  StreamLine stream_line("kavo resume");
  auto notice = co_await WaitNotice::start(runtime.bus);
  auto resumed = co_await handlers::resume_pipeline(runtime, parent->id(), args.from_step, out,
                                                    signals.stop(), stream_line.opened());
  // Stopped before the outcome is looked at, so the signal, error and success paths all continue
  // without it.
  co_await notice.stop();
  // A signal takes precedence over whatever the run returned, success or error. The stream line is
  // written by hand because ending the process here would skip its destructor.
  if (int signal = signals.received()) {
    co_await shutdown_engine(runtime);
    co_await channels.stop();
    stream_line.write();
    end_by_signal(signal);
  }
  if (!resumed) co_return std::unexpected(std::move(resumed.error()));
  co_await channels.stop();

  const handlers::RunPipelineResult& result = resumed->result;
  out.write("---\nNew stream: ");
  out.write(util::escape_controls(resumed->stream_id, util::Newline::Replace));
  out.write("\n");
  const bool ok = result.success;
  write_styled(completion_report(ok, result.final_output, ok ? kGreen : kYellow, kReset));
  (void)out.flush();
  // Written before the next check for the same reason: that check may end the process.
  stream_line.write();
  // Catches a signal that came after the first check, for example while the channels stopped or
  // the report was written.
  if (int signal = signals.received()) end_by_signal(signal);
  // With failing steps the command still returns an error, although the full report has been
  // printed.
  co_return finished_run_outcome(ok);
}

}  // namespace

CommandResult run_resume_command(const Resume& args) {
  auto dir = resolve_project_dir(args.dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // A plan only reads the project's shape: a variable that only running it
  // would need (a model's address, say) may be unset.
  auto project = require_project(
      *dir, args.dry_run ? config::UnsetEnv::KeepPlaceholder : config::UnsetEnv::Fail);
  if (!project) return std::unexpected(std::move(project.error()));
  auto command_runtime = build_command_runtime();
  if (!command_runtime) return std::unexpected(std::move(command_runtime.error()));
  // Both branches block until the coroutine is done, which keeps `args` valid throughout. The
  // project and folder are moved into whichever one runs.
  if (args.dry_run) {
    return (*command_runtime)->block_on(dry_run(std::move(*project), std::move(*dir), args));
  }
  return (*command_runtime)->block_on(resume_run(std::move(*project), std::move(*dir), args));
}

}  // namespace kavo::cli
