// Probe commands of the shell session pool and of judged-then-executed tool calls.
//   shell PROJECT_DIR ITEM...   commands run in the project's pool, one JSON line each
//   shell PROJECT_DIR -         the same for each NUL-terminated item on standard input,
//                               each line written before the next item is read
//   shell PROJECT_DIR --grace-ms N ...   the same, a timed-out command's grace N ms
//   call PROJECT_DIR [--stream S] [--approve] TOOL ARGS_JSON [TOOL ARGS_JSON]...
//                               each call judged, then executed on Proceed
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>

#include "approval/scripted_channel.hpp"
#include "config/loader.hpp"
#include "engine/tools/run_memory.hpp"
#include "esaa/orchestrator.hpp"
#include "events/store/factory.hpp"
#include "events/store/store_backend.hpp"
#include "probe.hpp"
#include "runtime/action_executor.hpp"
#include "runtime/shell_session.hpp"
#include "util/async/runtime.hpp"
#include "util/json/writer.hpp"

namespace kavo::probe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The loaded project and its store, opened as a run would open them.
struct OpenedProject {
  config::LoadedProject project;
  // Absolute form of the directory given. `call` uses it for the orchestrator's rules and as the
  // tools' working directory, while `shell` hands its pool the directory as it was typed.
  fs::path root;
  events::store::EventStorePtr store;
};

// Loads the configuration, then resolves the store's backend against the root, then opens the
// store. The first step that fails is reported here through `fail` and gives nullopt, so callers
// return 1 without printing again.
std::optional<OpenedProject> open_project(const std::string& dir) {
  auto loaded = config::load_project(dir);
  if (!loaded) {
    (void)fail(loaded.error().message());
    return std::nullopt;
  }
  std::error_code ec;
  // Made absolute, links left as they are.
  fs::path root = fs::absolute(dir, ec);
  auto backend = events::store::resolve_store_backend(loaded->config.store, root);
  if (!backend) {
    (void)fail(backend.error().message());
    return std::nullopt;
  }
  // Only this backend is a file whose folder may have to be made, and that has to happen before
  // `open_store`. `mkdir` makes just the last folder of the path; its result isn't looked at, so a
  // folder that already exists is no obstacle.
  if (const auto* sqlite = std::get_if<events::store::StoreBackend::Sqlite>(&backend->value())) {
    // The store's folder holds the project's whole history: the owner's only.
    ::mkdir(sqlite->path.parent_path().c_str(), 0700);
  }
  auto store = events::store::open_store(*backend);
  if (!store) {
    (void)fail(store.error().message());
    return std::nullopt;
  }
  return OpenedProject{std::move(*loaded), std::move(root), std::move(*store)};
}

// The runtime section is optional; without it the defaults apply. `call` takes both the policy's
// shell path and the pool's settings from here, so the two agree.
config::ShellConfig shell_config(const config::LoadedProject& project) {
  return project.config.runtime ? project.config.runtime->shell : config::ShellConfig{};
}

// Accepts only text that is a decimal number from end to end: "30" gives 30, while "30s" stops at
// the "s" and fails the `end` check. Empty text, a sign, a leading space or a value beyond 64 bits
// gives nullopt as well.
std::optional<std::uint64_t> parse_count(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string shell_line(const std::string& stream,
                       const std::expected<runtime::ShellOutput, runtime::ShellError>& result) {
  util::JsonWriter out;
  out.begin_object();
  out.key("stream").string(stream);
  // A command that ran has a result even if it exited non-zero or timed out; `error` replaces the
  // four result keys only when the pool itself returned an error.
  if (result) {
    out.key("exit_code").number(result->exit_code);
    out.key("timed_out").boolean(result->timed_out);
    out.key("stdout").string(result->stdout_text);
    out.key("stderr").string(result->stderr_text);
  } else {
    out.key("error").string(result.error().message());
  }
  out.end_object();
  return out.text();
}

// The items of one `shell` run, from its arguments or, one at a time, from
// standard input: a caller that reads each answer before it sends the next
// item can choose that item by what the last one did.
class ShellItems {
 public:
  explicit ShellItems(std::vector<std::string> items) : items_(std::move(items)) {}
  ShellItems() : from_input_(true) {}

  // Nullopt means no items are left. On standard input an item may hold newlines, two NULs in a
  // row give an empty item, and a last item without its NUL still counts: "a\0b" yields "a", then
  // "b", then nullopt.
  std::optional<std::string> next() {
    if (from_input_) {
      std::string item;
      if (!std::getline(std::cin, item, '\0')) return std::nullopt;
      return item;
    }
    if (next_ == items_.size()) return std::nullopt;
    return items_[next_++];
  }

 private:
  bool from_input_ = false;
  std::vector<std::string> items_;
  std::size_t next_ = 0;
};

// Runs items strictly in order, with settings applying only to what follows them: `a --stream s2
// b` runs a in s1 and b in s2. Settings and closes print no line, so a caller waiting for answers
// must expect one per command only. The result is 0 whatever the commands' exit codes were. The
// pool is held by reference and must outlive the coroutine.
asio::awaitable<int> run_shell_items(runtime::ShellSessionPool& pool, std::string working_dir,
                                     ShellItems items) {
  std::string stream = "s1";
  std::uint64_t timeout_secs = 30;
  bool commands_only = false;
  while (auto next = items.next()) {
    const std::string& item = *next;
    // Only the first "--" is a separator. After it every item is a command, including a second
    // "--" or "--stream".
    if (!commands_only && item == "--") {
      commands_only = true;
      continue;
    }
    const bool takes_value =
        !commands_only && (item == "--stream" || item == "--timeout-secs" || item == "--close");
    if (takes_value) {
      // The value comes from the same source as the flag, so on standard input it is the next
      // NUL-terminated item. If it is missing, the run ends with a usage error, though earlier
      // items have already run.
      auto taken = items.next();
      if (!taken) co_return usage_error("shell PROJECT_DIR ITEM...");
      const std::string& value = *taken;
      if (item == "--stream") {
        stream = value;
      } else if (item == "--timeout-secs") {
        auto secs = parse_count(value);
        if (!secs) co_return usage_error("shell PROJECT_DIR ITEM...");
        timeout_secs = *secs;
      } else {
        // Closes within the current stream, so `--stream` has to come first to reach a session of
        // another one.
        co_await pool.close_session(stream, value);
      }
      continue;
    }
    // The cap of 2^30 seconds is applied before the cast: a huge count would otherwise turn
    // negative as a signed number, or overflow once converted to nanoseconds.
    auto result = co_await pool.execute(stream, item, working_dir,
                                        std::chrono::seconds(static_cast<std::int64_t>(
                                            std::min<std::uint64_t>(timeout_secs, 1u << 30))));
    // `endl` flushes, so a caller reading through a pipe has the answer before it must send the
    // next item.
    std::cout << shell_line(stream, result) << std::endl;
  }
  co_return 0;
}

constexpr std::string_view kShellUsage = "shell PROJECT_DIR [--grace-ms N] (ITEM... | -)";
int shell(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error(kShellUsage);
  runtime::ShellPoolTiming timing;
  // A check that runs thousands of commands gives the few that lose their
  // frame less time to be found out than a step gets.
  std::size_t first_item = 1;
  // Recognised only right after the directory, and only with an item behind it: `dir --grace-ms 50
  // ls` has four arguments, so items start at index 3, while `dir --grace-ms 50` is a usage error.
  if (args[1] == "--grace-ms") {
    auto ms = args.size() > 3 ? parse_count(args[2]) : std::nullopt;
    if (!ms) return usage_error(kShellUsage);
    timing.kill_grace = std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
    first_item = 3;
  }
  auto opened = open_project(args[0]);
  if (!opened) return 1;
  util::CurrentThreadRuntime runtime;
  auto bus = std::make_shared<events::EventBus>(opened->store);
  auto pool = runtime::ShellSessionPool::create(shell_config(opened->project), bus,
                                                runtime.executor(), timing);
  // "-" selects standard input only as the sole item; in `dir - ls` it is an ordinary command.
  ShellItems items =
      args.size() == first_item + 1 && args[first_item] == "-"
          ? ShellItems()
          : ShellItems(std::vector<std::string>(args.begin() + first_item, args.end()));
  return runtime.block_on(run_shell_items(*pool, args[0], std::move(items)));
}

struct CallOptions {
  std::string dir;
  std::string stream = "probe";
  bool approve = false;
  std::vector<std::pair<std::string, std::string>> calls;
};

std::optional<CallOptions> parse_call(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  CallOptions o;
  o.dir = args[0];
  std::size_t i = 1;
  // Options may come in either order, and a repeated `--stream` keeps the last value. The first
  // other word ends them, so nothing after the first tool name is read as an option.
  for (; i < args.size(); ++i) {
    if (args[i] == "--approve") {
      o.approve = true;
    } else if (args[i] == "--stream" && i + 1 < args.size()) {
      o.stream = args[++i];
    } else {
      break;
    }
  }
  // What is left must be one or more whole pairs: `dir --approve T {}` leaves two words and
  // passes, `dir T` leaves one and fails. A trailing `--stream` without a value fails here too, as
  // a single leftover word.
  if (i == args.size() || (args.size() - i) % 2 != 0) return std::nullopt;
  for (; i < args.size(); i += 2) o.calls.emplace_back(args[i], args[i + 1]);
  return o;
}

// The line printed for one call: the outcome by its kind, or the refusal.
std::string call_line(const esaa::Decision& decision,
                      const std::optional<engine::tools::ToolOutcome>& outcome) {
  switch (decision.kind) {
    case esaa::Decision::Kind::Proceed:
      // Reads `outcome` unchecked, so a Proceed decision must come with one; `run_calls` fills it
      // in exactly that case.
      return (outcome->ok() ? "ok: " : "err: ") + outcome->text;
    case esaa::Decision::Kind::Denied:
      return "denied: " + decision.reason;
    case esaa::Decision::Kind::Rejected:
      return "rejected";
    case esaa::Decision::Kind::NoApprovalChannel:
      return "no approval channel";
    case esaa::Decision::Kind::Unrecorded:
      return "unrecorded: " + decision.reason;
  }
  return {};
}

// Judges and runs each call before the next is judged, so later calls meet the effects of earlier
// ones. A refused call prints its line and the rest still go on.
asio::awaitable<void> run_calls(asio::any_io_executor executor, const CallOptions& o,
                                const engine::tools::ToolCatalog& catalog,
                                const esaa::Orchestrator& orchestrator,
                                runtime::ActionExecutor& action_executor,
                                const engine::tools::ToolCallContext& context) {
  std::optional<testing::ScriptedChannel> channel;
  util::OneShot stop;
  std::optional<util::JoinHandle> serving;
  std::optional<std::string> channel_name;
  if (o.approve) {
    channel_name = "probe";
    channel.emplace(orchestrator.bus(), *channel_name, testing::ScriptedAnswer::grant);
    // Serving starts before the first `evaluate`, which may wait for an answer from this channel.
    serving = util::spawn(executor, channel->serve(stop));
  }
  for (const auto& [tool, arguments] : o.calls) {
    auto intention = catalog.to_intention(tool, arguments);
    std::optional<std::string> explanation;
    if (catalog.requires_approval(tool)) explanation = esaa::requires_approval_explanation(tool);
    auto decision = co_await orchestrator.evaluate(intention, explanation, channel_name,
                                                   esaa::kDefaultApprovalTimeout, o.stream,
                                                   context.correlation_id);
    std::optional<engine::tools::ToolOutcome> outcome;
    if (decision.kind == esaa::Decision::Kind::Proceed) {
      // As the engine runs it: on the file the verdict judged, when it names one.
      engine::tools::ToolCallContext judged = context;
      judged.confined = decision.confined;
      outcome = co_await action_executor.execute(tool, arguments, judged, intention);
    }
    std::cout << call_line(decision, outcome) << std::endl;
  }
  // Stop is set before the join, since the join waits for `serve` to end; joining in turn keeps
  // `channel` alive until its user is done.
  stop.set();
  if (serving) co_await serving->join();
}

constexpr std::string_view kCallUsage =
    "call PROJECT_DIR [--stream S] [--approve] TOOL ARGS_JSON [TOOL ARGS_JSON]...";
int call(std::span<const std::string> args) {
  auto options = parse_call(args);
  if (!options) return usage_error(kCallUsage);
  auto opened = open_project(options->dir);
  if (!opened) return 1;

  util::CurrentThreadRuntime runtime;
  auto bus = std::make_shared<events::EventBus>(opened->store);
  auto catalog =
      std::make_shared<engine::tools::ToolCatalog>(engine::tools::builtin_tool_catalog());
  // The project's own tools join the built-in ones before anything is judged or run, as both steps
  // consult this catalog.
  for (const auto& [name, tool] : opened->project.tools) {
    catalog->insert_declarative(name, engine::tools::declarative_tool(tool));
  }
  auto policy = std::make_shared<const policy::PolicyEngine>(
      opened->project.config.policy, shell_config(opened->project).shell_path);
  auto rules = std::make_shared<const esaa::OrchestratorRules>(
      esaa::OrchestratorRules::make(opened->project.config.contracts.file_write, policy,
                                    opened->root, opened->project.config.store));
  const esaa::Orchestrator orchestrator(rules, bus);
  auto pool =
      runtime::ShellSessionPool::create(shell_config(opened->project), bus, runtime.executor());
  auto action_executor = runtime::make_action_executor({catalog, pool, nullptr, nullptr, {}});

  // One context serves all calls of the command, so they share memory, stream and correlation id.
  engine::tools::ToolCallContext context;
  context.working_dir = opened->root.string();
  context.memory = engine::tools::RunMemory::create(bus);
  context.stream_id = options->stream;
  context.correlation_id = util::Uuid::new_v4();
  runtime.block_on(
      run_calls(runtime.executor(), *options, *catalog, orchestrator, *action_executor, context));
  // Refused or failed calls still exit with 0; a check has to read the printed lines.
  return 0;
}

KAVO_PROBE_COMMAND("shell", kShellUsage, shell);
KAVO_PROBE_COMMAND("call", kCallUsage, call);

}  // namespace
}  // namespace kavo::probe
