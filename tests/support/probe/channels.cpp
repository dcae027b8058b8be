// Channels subcommand: starts a project's approval channels and the terminal
// reasoning channel as the commands do, runs the start-up replays and reports
// what they did, then keeps the channels until the re-delivered requests are
// answered or a time is up.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <span>
#include <string>

#include "approval/replay.hpp"
#include "approval/terminal_channel.hpp"
#include "channel_start.hpp"
#include "config/loader.hpp"
#include "probe.hpp"
#include "reasoning/replay.hpp"
#include "runtime/runtime.hpp"
#include "util/async/runtime.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::probe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kChannelsUsage =
    "channels PROJECT_DIR [--approval terminal|project] [--replay-timeout-ms N] [--serve-ms M]";

struct ChannelsArgs {
  std::filesystem::path dir;
  // Unset means the project decides: see serve_channels.
  std::optional<ApprovalMode> mode;
  std::chrono::milliseconds replay_timeout = 300s;
  // Zero means no waiting: the deadline has passed by the first check, so the channels stop right
  // after the replays.
  std::chrono::milliseconds serve = 0ms;
};

void print_line(const std::string& line) {
  auto& out = util::stdout_writer();
  // Each line is flushed by itself, so a reader on a pipe sees a step when it happens and not when
  // the process ends.
  out.write(line + "\n");
  (void)out.flush();
}

void print_outcome(const char* what,
                   const std::expected<approval::ReplayOutcome, std::string>& outcome) {
  // A failed replay is only reported on standard error; the caller goes on and the exit status
  // stays 0.
  if (!outcome) {
    std::cerr << outcome.error() << std::endl;
    return;
  }
  // With `what` "approvals" and an id of 7, this prints "approvals expired 7".
  for (const auto& id : outcome->expired) print_line(std::string(what) + " expired " + id);
  for (const auto& id : outcome->redelivered) print_line(std::string(what) + " redelivered " + id);
  for (const auto& id : outcome->live) print_line(std::string(what) + " live " + id);
}

// The id an answer settles, when it is one this process published.
std::optional<std::string> answered_id(const events::Event& event) {
  if (const auto* granted = event.kind.get_if<events::ApprovalGranted>())
    return granted->approval_id;
  if (const auto* denied = event.kind.get_if<events::ApprovalDenied>()) return denied->approval_id;
  if (const auto* answer = event.kind.get_if<events::ReasoningAnswered>())
    return answer->request_id;
  return std::nullopt;
}

asio::awaitable<int> serve_channels(ChannelsArgs a) {
  auto project = config::load_project(a.dir);
  if (!project) co_return fail(project.error().message());
  // Has to be settled before the project is moved into the builder below. An explicit --approval
  // wins; otherwise a project without `approvals:` entries gets the terminal channel.
  const ApprovalMode mode = a.mode.value_or(
      project->config.approvals.empty() ? ApprovalMode::terminal : ApprovalMode::project);
  // `project` is moved from here on; later steps read the configuration through built->project.
  runtime::RuntimeBuilder builder(std::move(*project), a.dir, connectors::RouterInProcess::Absent);
  auto executor = co_await asio::this_coro::executor;
  auto built = std::move(builder).build(runtime::McpInput{}, executor);
  if (!built) co_return fail(built.error());
  const events::EventBusPtr bus = built->bus;

  StartedChannels channels;
  // Channels are started before the replays run, so they are already up when pending requests are
  // delivered again.
  auto approvals = co_await start_approval_channels(mode, *built->project, bus);
  if (!approvals) co_return fail(approvals.error());
  channels.approvals = std::move(*approvals);
  // Started whatever the approval mode is, as --approval governs the approval channels alone.
  channels.reasoning = co_await approval::TerminalChannel::create()->start_reasoning(bus);
  for (const auto& channel : channels.approvals) {
    print_line("channel " + channel.name + (channel.listening ? " " + *channel.listening : ""));
  }
  print_line("reasoning terminal");

  // Subscribed before the replays, so no answer to a re-delivered request is missed.
  auto answers = bus->subscribe_where([](const events::Event& e) {
    return e.kind.is<events::ApprovalGranted>() || e.kind.is<events::ApprovalDenied>() ||
           e.kind.is<events::ReasoningAnswered>();
  });
  auto approval_outcome = co_await approval::replay_pending_approvals(bus, a.replay_timeout);
  auto reasoning_outcome = co_await reasoning::replay_pending_reasoning(bus, a.replay_timeout);
  print_outcome("approvals", approval_outcome);
  print_outcome("reasoning", reasoning_outcome);
  // Printed even when a replay failed; it marks the point after which the command only waits for
  // answers.
  print_line("replayed");

  // Approval and reasoning ids share one set, since answered_id gives back either kind as a plain
  // string. Expired and live ids are not added, so they do not hold up the end.
  std::set<std::string> waiting;
  if (approval_outcome)
    waiting.insert(approval_outcome->redelivered.begin(), approval_outcome->redelivered.end());
  if (reasoning_outcome) {
    waiting.insert(reasoning_outcome->redelivered.begin(), reasoning_outcome->redelivered.end());
  }
  // The clock starts after the replays, so the time they take does not shorten the serving time.
  const auto deadline = std::chrono::steady_clock::now() + a.serve;
  while (!waiting.empty()) {
    // Worked out anew on each pass, so answers to other requests cannot push the deadline back.
    // With 500 ms to serve and an answer after 200 ms, the next wait lasts at most 300 ms.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) break;
    auto next = co_await answers.recv_for(left);
    if (!next) break;
    // An answer to a request that is not waited for erases nothing, and the loop goes on.
    if (auto id = answered_id(**next)) waiting.erase(*id);
  }
  // Reached on every way out of the loop, answered or timed out, and awaited so that "stopped" is
  // printed only after the shutdowns are over.
  co_await stop_channels(std::move(channels));
  print_line("stopped");
  co_return 0;
}

// The whole text has to be a number: "12x" uses 2 of 3 characters and gives nothing. An empty
// text, or a number too large for unsigned long long, makes stoull throw and gives nothing too.
std::optional<std::chrono::milliseconds> parse_ms(const std::string& text) {
  try {
    std::size_t used = 0;
    const unsigned long long value = std::stoull(text, &used);
    if (used != text.size()) return std::nullopt;
    // Beyond what a signed count of milliseconds holds: the default limit.
    if (value > static_cast<unsigned long long>(std::chrono::milliseconds::max().count())) {
      return 300s;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(value));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int channels_command(std::span<const std::string> args) {
  if (args.empty()) return usage_error(kChannelsUsage);
  ChannelsArgs a;
  a.dir = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Flags come in pairs with a value, so a flag in last place is a usage error.
    if (i + 1 >= args.size()) return usage_error(kChannelsUsage);
    const std::string& flag = args[i];
    const std::string& value = args[++i];
    if (flag == "--approval") {
      a.mode = parse_approval_mode(value);
      // "none" is a word parse_approval_mode knows, but this command does not offer it, so it is
      // refused like an unknown one.
      if (!a.mode || *a.mode == ApprovalMode::none) return usage_error(kChannelsUsage);
    } else if (flag == "--replay-timeout-ms" || flag == "--serve-ms") {
      auto ms = parse_ms(value);
      if (!ms) return usage_error(kChannelsUsage);
      (flag == "--serve-ms" ? a.serve : a.replay_timeout) = *ms;
    } else {
      return usage_error(kChannelsUsage);
    }
  }
  util::CurrentThreadRuntime rt;
  return rt.block_on(serve_channels(std::move(a)));
}

}  // namespace

KAVO_PROBE_COMMAND("channels", kChannelsUsage, channels_command);

}  // namespace kavo::probe
