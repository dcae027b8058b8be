// Probe commands of the tool catalogue, the shell policy and the orchestrator.
//   glob [--ci] GLOB TEXT        "<source> match", "<source> no-match" or "no matcher"
//   segments COMMAND             the expanded segments, one JSON string per line
//   policy PROJECT_DIR COMMAND   "Allow", "RequireApproval" or "Deny: <message>"
//   policy PROJECT_DIR -         the same for each NUL-terminated command on standard input,
//                                one answer a line
//   catalog [PROJECT_DIR]        one JSON line per entry, maps in lookup order
//   intention [--project DIR] TOOL ARGS_JSON   "<kind tag> <JSON text>"
//   judge ...                    one evaluation against the project's store (see kJudgeUsage)
#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>

#include "approval/scripted_channel.hpp"
#include "config/loader.hpp"
#include "engine/tools/catalog.hpp"
#include "esaa/orchestrator.hpp"
#include "events/store/factory.hpp"
#include "events/store/store_backend.hpp"
#include "events/store/watcher.hpp"
#include "policy/glob.hpp"
#include "policy/policy_engine.hpp"
#include "policy/segments.hpp"
#include "probe.hpp"
#include "util/async/runtime.hpp"
#include "util/json/value_text.hpp"
#include "util/json/writer.hpp"

namespace kavo::probe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The three Usage texts of this kind are printed by usage_error after the program name, so each
// begins with the command word itself.
constexpr std::string_view kGlobUsage = "glob [--ci] GLOB TEXT";
int glob(std::span<const std::string> args) {
  // With --ci the pattern and the text sit one place further on, so three arguments are needed
  // instead of two. "glob --ci x" is therefore a usage error, and a pattern spelled --ci cannot
  // come first.
  const bool ci = !args.empty() && args[0] == "--ci";
  if (args.size() != (ci ? 3u : 2u)) return usage_error(kGlobUsage);
  const auto& pattern = args[ci ? 1 : 0];
  const auto& text = args[ci ? 2 : 1];
  const auto matcher = ci ? policy::compile_glob_ci(pattern) : policy::compile_glob(pattern);
  // A pattern that gives no matcher is a valid answer and exits with 0, so a caller has to read
  // the output and not just the status.
  if (!matcher) {
    std::cout << "no matcher\n";
    return 0;
  }
  std::cout << matcher->source() << (matcher->matches(text) ? " match\n" : " no-match\n");
  return 0;
}

constexpr std::string_view kSegmentsUsage = "segments COMMAND";
int segments(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error(kSegmentsUsage);
  for (const auto& segment : policy::expand_segments(args[0])) {
    // JSON quoting escapes line breaks inside a segment, so one output line stands for exactly one
    // segment.
    std::string line;
    util::append_json_string(line, segment);
    std::cout << line << '\n';
  }
  return 0;
}

// Gives the loaded project, or nullopt after fail has written the loader's message to standard
// error. Callers then return 1 and print nothing more.
std::optional<config::LoadedProject> load(const std::string& dir) {
  auto loaded = config::load_project(dir);
  if (!loaded) {
    (void)fail(loaded.error().message());
    return std::nullopt;
  }
  // Moves the project out of the expected, which ends here anyway, instead of copying the whole
  // configuration.
  return std::move(*loaded);
}

// The shell the project's sessions run, whose grammar the policy reads.
std::string session_shell(const config::ProjectConfig& config) {
  // A project with no runtime section gets the path of a default-constructed ShellConfig, so the
  // default is not written down a second time here.
  return config.runtime ? config.runtime->shell.shell_path : config::ShellConfig{}.shell_path;
}

// The switch has no default branch: a kind added to PolicyDecision would print nothing, and batch
// output would no longer pair one answer with each command until a case is added here.
void print_decision(const policy::PolicyDecision& decision) {
  switch (decision.kind) {
    case policy::PolicyDecision::Kind::Allow:
      std::cout << "Allow\n";
      break;
    case policy::PolicyDecision::Kind::RequireApproval:
      std::cout << "RequireApproval\n";
      break;
    case policy::PolicyDecision::Kind::Deny:
      std::cout << "Deny: " << decision.message << '\n';
      break;
  }
}

constexpr std::string_view kPolicyUsage = "policy PROJECT_DIR (COMMAND | -)";
// One engine is built and serves each command of the run. The exit status is 0 for a denial as
// well, since the decision is the output and only usage or load problems change the status.
int policy_command(std::span<const std::string> args) {
  if (args.size() != 2) return usage_error(kPolicyUsage);
  auto project = load(args[0]);
  if (!project) return 1;
  const policy::PolicyEngine engine(project->config.policy, session_shell(project->config));
  // A lone "-" selects batch mode, so a command that really is "-" can be judged only by sending
  // it through standard input.
  if (args[1] != "-") {
    print_decision(policy::policy_check(engine, args[1]));
    return 0;
  }
  // Many commands in one run, for checks that judge thousands of them.
  std::string command;
  // The NUL delimiter lets a command contain line breaks. Input "ls\0pwd" gives two answers with
  // or without a NUL at the end, while two NULs in a row give an answer for an empty command.
  while (std::getline(std::cin, command, '\0'))
    print_decision(policy::policy_check(engine, command));
  return 0;
}

// The built-in tools and the project's declarative ones.
engine::tools::ToolCatalog catalog_of(const config::LoadedProject* project) {
  auto catalog = engine::tools::builtin_tool_catalog();
  // A null project means that no directory was named, and the catalogue then holds just the
  // built-in tools.
  if (project == nullptr) return catalog;
  // The key of the project's tool map becomes the catalogue name.
  for (const auto& [name, tool] : project->tools) {
    catalog.insert_declarative(name, engine::tools::declarative_tool(tool));
  }
  return catalog;
}

// A template, so that one body serves the four maps of the catalogue. It needs only name and entry
// pairs whose entry has a head with the definition and the two flags.
template <typename Entries>
void print_entries(engine::tools::ToolMap map, const Entries& entries) {
  for (const auto& [name, entry] : entries) {
    util::JsonWriter out;
    out.begin_object();
    // All maps print to the same output, and this word is what tells a reader which of them a line
    // came from.
    out.key("map").string(engine::tools::tool_map_word(map));
    out.key("name").string(name);
    out.key("description").string(entry.head.definition.description);
    out.key("parameters");
    util::write_json_value(out, entry.head.definition.parameters);
    out.key("requires_approval").boolean(entry.head.requires_approval);
    out.key("no_resume").boolean(entry.head.no_resume);
    out.end_object();
    std::cout << out.text() << '\n';
  }
}

constexpr std::string_view kCatalogUsage = "catalog [PROJECT_DIR]";
int catalog(std::span<const std::string> args) {
  if (args.size() > 1) return usage_error(kCatalogUsage);
  std::optional<config::LoadedProject> project;
  // The load runs only when a directory was given, because the size test comes first. A failed
  // load leaves project empty and has already been reported.
  if (args.size() == 1 && !(project = load(args[0]))) return 1;
  const auto tools = catalog_of(project ? &*project : nullptr);
  using engine::tools::ToolMap;
  // The output order is the order of these four calls, then the iteration order within each map,
  // so moving a call changes what readers of the output see.
  print_entries(ToolMap::builtin, tools.builtin());
  print_entries(ToolMap::declarative, tools.declarative());
  print_entries(ToolMap::mcp, tools.mcp());
  print_entries(ToolMap::python, tools.python());
  return 0;
}

constexpr std::string_view kIntentionUsage = "intention [--project DIR] TOOL ARGS_JSON";
int intention(std::span<const std::string> args) {
  std::optional<config::LoadedProject> project;
  // The option counts only as the first of exactly four arguments, and dropping two leaves TOOL
  // and ARGS_JSON for the check below. "--project DIR TOOL" has three and ends as a usage error.
  if (args.size() == 4 && args[0] == "--project") {
    if (!(project = load(args[1]))) return 1;
    args = args.subspan(2);
  }
  if (args.size() != 2) return usage_error(kIntentionUsage);
  // The argument text is passed on unparsed and there is no error branch: whatever intention comes
  // back is printed as the answer.
  const auto made = catalog_of(project ? &*project : nullptr).to_intention(args[0], args[1]);
  std::cout << made.kind_tag() << ' ' << engine::tools::serialize(made) << '\n';
  return 0;
}

// The settings of one judge run. The first three strings come from the positional arguments, and
// the rest keep these defaults unless a flag changes them. The default timeout of 300000 ms is
// five minutes.
struct JudgeOptions {
  std::string dir, tool, arguments;
  std::string stream = "probe";
  std::optional<std::string> channel;
  std::chrono::milliseconds timeout{300000};
  // Set only together with channel, a rule that parse_judge enforces and judge_call relies on.
  std::optional<testing::ScriptedAnswer> answer;
  bool watch = false;
};

constexpr std::string_view kJudgeUsage =
    "judge PROJECT_DIR TOOL ARGS_JSON [--stream S] [--channel NAME] [--timeout-ms N] "
    "[--answer grant|deny|grant-other-stream|grant-other-source|grant-other-id|flood-grant] "
    "[--watch]";

// Reads three positional arguments, then flags in any order, where a repeated flag replaces the
// earlier value. Every problem gives nullopt, which judge turns into the usage text.
std::optional<JudgeOptions> parse_judge(std::span<const std::string> args) {
  if (args.size() < 3) return std::nullopt;
  JudgeOptions o;
  o.dir = args[0];
  o.tool = args[1];
  o.arguments = args[2];
  for (std::size_t i = 3; i < args.size(); ++i) {
    const auto& flag = args[i];
    // This flag takes no value, so it is handled before the check for a following argument;
    // otherwise it would be refused in last place.
    if (flag == "--watch") {
      o.watch = true;
      continue;
    }
    if (i + 1 >= args.size()) return std::nullopt;
    // Moving i here consumes the value, so it is not looked at as a flag: "--stream --watch" names
    // a stream "--watch" and starts no watcher.
    const auto& value = args[++i];
    if (flag == "--stream") {
      o.stream = value;
    } else if (flag == "--channel") {
      o.channel = value;
    } else if (flag == "--timeout-ms") {
      std::uint64_t ms = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      // from_chars stops at the first character that is not a digit, so comparing end is what
      // refuses "100ms". A minus sign fails too, because the target type is unsigned.
      if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
      o.timeout = std::chrono::milliseconds(ms);
    } else if (flag == "--answer") {
      if (!(o.answer = testing::parse_scripted_answer(value))) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // judge_call builds the scripted channel from *o.channel, so an answer without a channel name
  // would read an empty optional.
  if (o.answer && !o.channel) return std::nullopt;
  return o;
}

// The payload part of the kind's stored JSON text.
std::string data_text(const events::EventKind& kind) {
  // Cuts D out of {"type":"T","data":D}. For type X with data {"a":1} the whole is 27 characters
  // and the head 19, so substr(19, 7) leaves {"a":1} and drops the closing brace.
  const std::string whole = kind.to_json_text();
  const std::string head = "{\"type\":\"" + std::string(kind.type_name()) + "\",\"data\":";
  // Text of another shape is returned whole. The size test also keeps the unsigned subtraction
  // below from wrapping around.
  if (!whole.starts_with(head) || whole.size() < head.size() + 1) return whole;
  return whole.substr(head.size(), whole.size() - head.size() - 1);
}

// Runs one evaluation, with the optional watcher and scripted answerer started before it and
// stopped after it. The orchestrator and the options are held by reference, so they must outlive
// the coroutine; judge ensures this by blocking until it ends.
asio::awaitable<esaa::Decision> judge_call(asio::any_io_executor executor,
                                           const esaa::Orchestrator& orchestrator,
                                           const JudgeOptions& o,
                                           engine::tools::Intention intention,
                                           std::optional<std::string> explanation,
                                           util::Uuid correlation) {
  std::optional<events::store::StoreWatcher> watcher;
  if (o.watch) {
    watcher = events::store::StoreWatcher::start(
        executor, orchestrator.bus()->store(), orchestrator.bus(),
        events::store::WatcherSettings{
            .poll_interval = 100ms, .page_size = 256, .max_full_pages = 16});
  }
  std::optional<testing::ScriptedChannel> channel;
  util::OneShot stop;
  std::optional<util::JoinHandle> serving;
  if (o.answer) {
    channel.emplace(orchestrator.bus(), *o.channel, *o.answer);
    // The answerer is spawned before the evaluation is awaited. Both share one executor, so it
    // gets its turn while the evaluation is suspended and can answer a request that is waiting.
    serving = util::spawn(executor, channel->serve(stop));
  }
  auto decision = co_await orchestrator.evaluate(std::move(intention), std::move(explanation),
                                                 o.channel, o.timeout, o.stream, correlation);
  // The stop signal goes out before the join, which waits for the serving task to finish. The join
  // in turn must be done before channel is destroyed, because the task runs a member coroutine of
  // that object.
  stop.set();
  if (serving) co_await serving->join();
  if (watcher) co_await watcher->shutdown();
  co_return decision;
}

// Prints the verdict, the decision and then the events that this evaluation stored. The status is
// 0 whatever was decided, 1 when the project or the store fails, and 2 for bad arguments.
int judge(std::span<const std::string> args) {
  const auto options = parse_judge(args);
  if (!options) return usage_error(kJudgeUsage);
  auto project = load(options->dir);
  if (!project) return 1;
  std::error_code ec;
  const fs::path root = fs::absolute(options->dir, ec);
  auto backend = events::store::resolve_store_backend(project->config.store, root);
  if (!backend) return fail(backend.error().message());
  // Only the SQLite backend is given a folder here, and that has to happen before open_store looks
  // for the file's place.
  if (const auto* sqlite = std::get_if<events::store::StoreBackend::Sqlite>(&backend->value())) {
    // The runtime folder holds the log: only its owner may enter it.
    if (fs::create_directories(sqlite->path.parent_path(), ec)) {
      fs::permissions(sqlite->path.parent_path(), fs::perms::owner_all, ec);
    }
  }
  auto store = events::store::open_store(*backend);
  if (!store) return fail(store.error().message());

  util::CurrentThreadRuntime runtime;
  // The bus gets a copy of the store handle, which leaves this one usable for reading the stream
  // back at the end.
  auto bus = std::make_shared<events::EventBus>(*store);
  // The engine is built from the same policy and shell as in the policy command, so both commands
  // judge by the same configuration.
  auto policy = std::make_shared<const policy::PolicyEngine>(project->config.policy,
                                                             session_shell(project->config));
  auto rules = std::make_shared<const esaa::OrchestratorRules>(esaa::OrchestratorRules::make(
      project->config.contracts.file_write, policy, root, project->config.store));
  const esaa::Orchestrator orchestrator(rules, bus);

  const auto tools = catalog_of(&*project);
  auto made = tools.to_intention(options->tool, options->arguments);
  // Stays empty unless the catalogue marks the tool as needing approval. The same value goes to
  // the verdict and to the evaluation, so both judge the same case.
  std::optional<std::string> explanation;
  if (tools.requires_approval(options->tool)) {
    explanation = esaa::requires_approval_explanation(options->tool);
  }
  // The verdict comes straight from the rules, while the decision comes from the orchestrator,
  // which also has a channel and a timeout to work with. They are printed separately because they
  // are separate results. The intention is not moved here, since judge_call needs it next.
  const auto verdict = esaa::judge_with_explanation(*rules, made, explanation);
  const auto correlation = util::Uuid::new_v4();
  const auto decision = runtime.block_on(
      judge_call(runtime.executor(), orchestrator, *options, made, explanation, correlation));

  std::cout << "verdict: " << verdict.text() << '\n' << "decision: " << decision.name() << '\n';
  auto stored = runtime.block_on((*store)->read_stream(options->stream, 1));
  // The verdict and the decision are already written when the read fails, so standard output can
  // hold both lines even though the status is 1.
  if (!stored) return fail(stored.error().message());
  for (const auto& event : *stored) {
    // The stream may hold events of earlier runs, as the default name "probe" is the same each
    // time. The id made fresh for this run picks out its own events.
    if (event.correlation_id != correlation) continue;
    std::cout << event.kind.kind_tag() << ' ' << event.source << ' ' << data_text(event.kind)
              << '\n';
  }
  return 0;
}

// The names below are the words typed after kavo-probe. A handler receives only what follows its
// name, so args[0] is its first real argument.
KAVO_PROBE_COMMAND("glob", kGlobUsage, glob);
KAVO_PROBE_COMMAND("segments", kSegmentsUsage, segments);
KAVO_PROBE_COMMAND("policy", kPolicyUsage, policy_command);
KAVO_PROBE_COMMAND("catalog", kCatalogUsage, catalog);
KAVO_PROBE_COMMAND("intention", kIntentionUsage, intention);
KAVO_PROBE_COMMAND("judge", kJudgeUsage, judge);

}  // namespace
}  // namespace kavo::probe
