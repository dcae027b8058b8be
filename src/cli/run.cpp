// `kavo run`: one pipeline of the project, once, in the foreground, with the
// approval and reasoning channels answering on the terminal.
#include <signal.h>

#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/commands.hpp"
#include "cli/pipeline_command.hpp"
#include "cli/setup.hpp"
#include "cli/stop_signals.hpp"
#include "cli/wait_notice.hpp"
#include "handlers/input_check.hpp"
#include "handlers/run_pipeline.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::cli {
namespace {

namespace asio = boost::asio;

std::string pipeline_names(const config::LoadedProject& project) {
  std::string names;
  for (const auto& [name, pipeline] : project.pipelines) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

std::string header(const config::PipelineConfig& pipeline) {
  std::string text = "\nPipeline: " + pipeline.name + "\n";
  if (pipeline.description) text += "  " + *pipeline.description + "\n";
  text += "\n";
  return text;
}

asio::awaitable<CommandResult> run_body(config::LoadedProject project,
                                        std::filesystem::path project_dir, const Run& args,
                                        std::map<std::string, std::string> inputs) {
  auto channel_name = resolve_approval_channel(args.approval, project);
  const config::ProjectConfig project_config = project.config;
  runtime::RuntimeBuilder builder(std::move(project), std::move(project_dir),
                                  connectors::RouterInProcess::Absent);
  // The builder's setters return the builder itself: no self-assignment.
  if (channel_name) (void)std::move(builder).with_approval_channel(*channel_name);
  (void)std::move(builder).with_reasoning_channel("terminal");

  auto built = co_await build_engine(std::move(builder));
  if (!built) co_return std::unexpected(std::move(built.error()));
  const runtime::Runtime& runtime = *built;

  CommandChannels channels;
  auto approvals =
      co_await start_approval_channels(channels, project_config, runtime.bus, args.approval,
                                       args.callback_url, approval::BusyAddress::Fail);
  if (!approvals) co_return std::unexpected(std::move(approvals.error()));
  auto reasoning = co_await start_reasoning_channel(channels, runtime.bus);
  if (!reasoning) co_return std::unexpected(std::move(reasoning.error()));

  // Ctrl+C, a terminate or a hang-up stops the run (its steps' commands end
  // with it: they run in process groups of their own that the terminal's
  // signal does not reach), shuts the runtime down, then ends the process by
  // that signal. A second signal ends it at once.
  // So does a reader of the report that went away (`kavo run p | head`):
  // the run is not a success nobody saw.
  StopSignals signals(co_await asio::this_coro::executor, ClosedOutput::Stops);
  StreamLine stream_line("kavo run");
  auto request = handlers::PipelineRunRequest::make(args.pipeline, std::move(inputs));
  auto notice = co_await WaitNotice::start(runtime.bus);
  auto result = co_await handlers::run_pipeline(std::move(request), runtime, util::stdout_writer(),
                                                signals.stop(), stream_line.opened());
  co_await notice.stop();

  co_await shutdown_engine(runtime);
  co_await channels.stop();
  if (int signal = signals.received()) {
    stream_line.write();
    end_by_signal(signal);
  }

  if (!result) co_return std::unexpected(std::move(result.error()));
  auto& out = util::stdout_writer();
  out.write("---\n");
  out.write(completion_report(result->success, result->final_output));
  (void)out.flush();
  stream_line.write();
  if (int signal = signals.received()) end_by_signal(signal);
  co_return finished_run_outcome(result->success);
}

}  // namespace

CommandResult run_run_command(const Run& args) {
  auto dir = resolve_project_dir(args.dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto project = require_project(*dir);
  if (!project) return std::unexpected(std::move(project.error()));

  auto found = project->pipelines.find(args.pipeline);
  if (found == project->pipelines.end()) {
    return std::unexpected("pipeline '" + args.pipeline +
                           "' not found. Available: " + pipeline_names(*project));
  }
  // Nobody reads the report: nothing is run (status 141, as a shell expects).
  if (auto written = util::stdout_writer().try_write(header(found->second));
      !written && written.error() == std::errc::broken_pipe) {
    end_by_signal(SIGPIPE);
  }

  auto inputs = parse_run_inputs(args.inputs);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  // An input the pipeline does not declare still runs, but next to declared
  // ones it is most likely a typo: say so before anything starts.
  for (const auto& warning :
       handlers::undeclared_input_warnings(args.pipeline, found->second, *inputs)) {
    std::fputs((warning + "\n").c_str(), stderr);
  }
  // Before the runtime starts MCP servers or reaches a model.
  if (auto checked = handlers::check_pipeline_inputs(args.pipeline, found->second, *inputs);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  auto command_runtime = build_command_runtime();
  if (!command_runtime) return std::unexpected(std::move(command_runtime.error()));
  return (*command_runtime)
      ->block_on(run_body(std::move(*project), std::move(*dir), args, std::move(*inputs)));
}

}  // namespace kavo::cli
