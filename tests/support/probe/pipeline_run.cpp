// Pipeline run subcommand: one run of a project's pipeline on the synchronous
// build; approval and reasoning channels only when asked for.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "approval/replay.hpp"
#include "approval/terminal_channel.hpp"
#include "channel_start.hpp"
#include "config/loader.hpp"
#include "handlers/run_pipeline.hpp"
#include "probe.hpp"
#include "reasoning/replay.hpp"
#include "runtime/runtime.hpp"
#include "util/async/runtime.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::probe {
namespace {

namespace asio = boost::asio;

// Turns the command-line words into a RunArgs, loads the project, builds a runtime from it and
// runs the named pipeline in a coroutine driven by a current-thread runtime. The flags act twice:
// on the builder before the build, and on the channels that are started on the built runtime's bus
// before the pipeline begins. Once the pipeline returns, those channels are stopped, whether or
// not it succeeded. The result's JSON goes to standard output; bad arguments exit with 2 and
// reported failures with 1.
constexpr const char* kRunUsage =
    "run PROJECT_DIR PIPELINE [-i KEY=VALUE]... [--stream ID] [--approval-timeout-ms N] "
    "[--approval terminal|project|none] [--reasoning terminal]";

struct RunArgs {
  std::filesystem::path dir;
  std::string pipeline;
  std::map<std::string, std::string> inputs;
  std::optional<std::string> stream;
  // Stays empty unless the flag is given. The optional itself is handed to the builder, so an
  // absent flag remains distinct from an explicit 0.
  std::optional<std::chrono::milliseconds> approval_timeout;
  ApprovalMode approval = ApprovalMode::none;
  bool reasoning = false;
};

constexpr std::chrono::milliseconds kReplayTimeout = std::chrono::seconds(300);

// Starts the channels asked for and runs their replays; nothing on failure
// (already printed).
asio::awaitable<std::optional<StartedChannels>> start_channels(const RunArgs& a,
                                                               const runtime::Runtime& rt) {
  StartedChannels channels;
  auto approvals = co_await start_approval_channels(a.approval, *rt.project, rt.bus);
  if (!approvals) {
    (void)fail(approvals.error());
    // The reasoning channel starts only after this check, so this exit has none to stop.
    co_return std::nullopt;
  }
  channels.approvals = std::move(*approvals);
  if (a.reasoning)
    channels.reasoning = co_await approval::TerminalChannel::create()->start_reasoning(rt.bus);
  // Replays come after every requested channel has been started on the same bus. Moved above the
  // starts, a replay would run before this function had put a channel there.
  if (a.approval != ApprovalMode::none) {
    (void)co_await approval::replay_pending_approvals(rt.bus, kReplayTimeout);
  }
  if (a.reasoning) (void)co_await reasoning::replay_pending_reasoning(rt.bus, kReplayTimeout);
  co_return channels;
}

asio::awaitable<int> run_probe_pipeline(RunArgs a) {
  auto project = config::load_project(a.dir);
  if (!project) co_return fail(project.error().message());
  // The project is moved into the builder, so later code must read it through builder.project().
  runtime::RuntimeBuilder builder(std::move(*project), a.dir, connectors::RouterInProcess::Absent);
  builder.approval_timeout = a.approval_timeout;
  if (auto channel = default_approval_channel(a.approval, builder.project())) {
    (void)std::move(builder).with_approval_channel(*channel);
  }
  if (a.reasoning) (void)std::move(builder).with_reasoning_channel("terminal");
  auto executor = co_await asio::this_coro::executor;
  // Building uses up the builder, so the timeout and both channel settings have to be in place
  // before this line.
  auto built = std::move(builder).build(runtime::McpInput{}, executor);
  if (!built) co_return fail(built.error());
  auto channels = co_await start_channels(a, *built);
  // start_channels has already printed the reason, so this returns the same status as fail without
  // a second message.
  if (!channels) co_return 1;
  auto request = handlers::PipelineRunRequest::make(a.pipeline, std::move(a.inputs));
  request.stream_id = a.stream;
  auto result = co_await handlers::run_pipeline(std::move(request), *built);
  // Stopping comes before the result is checked, so that a failed pipeline also has its channels
  // stopped.
  co_await stop_channels(std::move(*channels));
  if (!result) co_return fail(result.error());
  auto& out = util::stdout_writer();
  out.write(result->to_json_text() + "\n");
  (void)out.flush();
  co_return 0;
}

int run_command(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error(kRunUsage);
  RunArgs a;
  a.dir = args[0];
  a.pipeline = args[1];
  for (std::size_t i = 2; i < args.size(); ++i) {
    // Each option here takes a value, so an option standing last is a usage error and the index
    // below stays in range.
    if (i + 1 >= args.size()) return usage_error(kRunUsage);
    const std::string& flag = args[i];
    const std::string& value = args[++i];
    if (flag == "-i") {
      // Splits at the first equals sign: "k=a=b" gives key "k" and value "a=b". When a key is
      // repeated, the last value wins.
      auto eq = value.find('=');
      if (eq == std::string::npos) return usage_error(kRunUsage);
      a.inputs.insert_or_assign(value.substr(0, eq), value.substr(eq + 1));
    } else if (flag == "--approval") {
      auto mode = parse_approval_mode(value);
      if (!mode) return usage_error(kRunUsage);
      a.approval = *mode;
    } else if (flag == "--reasoning") {
      if (value != "terminal") return usage_error(kRunUsage);
      a.reasoning = true;
    } else if (flag == "--stream") {
      a.stream = value;
    } else if (flag == "--approval-timeout-ms") {
      try {
        // std::stoull throws when the text does not start with a number or the number overflows;
        // both exceptions derive from std::exception and end in the usage text.
        a.approval_timeout = std::chrono::milliseconds(std::stoull(value));
      } catch (const std::exception&) {
        return usage_error(kRunUsage);
      }
    } else {
      return usage_error(kRunUsage);
    }
  }
  util::CurrentThreadRuntime rt;
  return rt.block_on(run_probe_pipeline(std::move(a)));
}

}  // namespace

KAVO_PROBE_COMMAND("run", kRunUsage, run_command);

}  // namespace kavo::probe
