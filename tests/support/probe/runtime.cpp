// Runtime subcommands: the synchronous build, one agent step and one context build.
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/loader.hpp"
#include "engine/tools/run_memory.hpp"
#include "events/store/store_backend.hpp"
#include "plugins/test_plugins.hpp"
#include "probe.hpp"
#include "runtime/agent_loop.hpp"
#include "runtime/context_builder.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "util/async/runtime.hpp"
#include "util/json/writer.hpp"
#include "util/time/parse.hpp"

namespace kavo::probe {
namespace {

namespace asio = boost::asio;
using runtime::Runtime;

// Backs three subcommands that build a project's runtime and then show a different side of it:
// what the build contains, the result of one agent step, or the messages of one context build.
// Each command function parses its words into an argument struct and blocks on a coroutine in a
// current-thread runtime. They share build_runtime for the synchronous build, while
// build_runtime_for adds an asynchronous one for the build command alone. Build errors travel as
// strings until the waiting coroutine prints them through fail.
constexpr const char* kBuildUsage =
    "build PROJECT_DIR [--async] [--test-plugins] [--shutdown] [--stdin-wire]";
constexpr const char* kAgentStepUsage =
    "agent-step PROJECT_DIR AGENT TASK [--step ID] [--stream RUN_STREAM] [--deps-file FILE] "
    "[--fresh] [--resumed]";
constexpr const char* kContextUsage =
    "context PROJECT_DIR STREAM [--system TEXT] [--user TEXT] [--memory KEY=VALUE]... "
    "[--since RFC3339]";

// Loads the project and builds its runtime with no MCP servers, inside the
// current-thread runtime (the shell pool's reaper needs a running executor).
asio::awaitable<std::expected<Runtime, std::string>> build_runtime(std::filesystem::path dir) {
  auto project = config::load_project(dir);
  // The load error becomes text here, so that load and build failures leave through the same
  // string type.
  if (!project) co_return std::unexpected(project.error().message());
  auto executor = co_await asio::this_coro::executor;
  co_return runtime::RuntimeBuilder(std::move(*project), dir, connectors::RouterInProcess::Absent)
      .build(runtime::McpInput{}, executor);
}

// Only the keys are printed, so the catalog's maps may hold different entry types. Lines follow
// the map's own iteration order.
template <typename Map>
void print_tools(const char* word, const Map& map) {
  for (const auto& [name, entry] : map) std::cout << "tool " << word << " " << name << "\n";
}

struct BuildArgs {
  std::filesystem::path dir;
  bool async = false, test_plugins = false, shutdown = false, stdin_wire = false;
};

// The coroutine keeps a reference to its argument, so the BuildArgs must outlive the await;
// build_command holds it until block_on returns.
asio::awaitable<std::expected<Runtime, std::string>> build_runtime_for(const BuildArgs& a) {
  // The synchronous path reads only the directory; the test-plugin and stdin-wire flags shape the
  // asynchronous build alone.
  if (!a.async) co_return co_await build_runtime(a.dir);
  auto project = config::load_project(a.dir);
  if (!project) co_return std::unexpected(project.error().message());
  runtime::RuntimeBuilder builder(std::move(*project), a.dir, connectors::RouterInProcess::Absent);
  // As under `mcp serve`: standard input carries the wire, stdin connectors stay out.
  builder.stdin_reserved = a.stdin_wire;
  if (a.test_plugins) {
    // Inbound and outbound plugins have separate factory lists, and both must be filled before
    // build_async uses up the builder.
    builder.extra_connector_factories =
        test_plugins::test_plugin_factories<connectors::InboundConnector>();
    builder.extra_output_factories =
        test_plugins::test_plugin_factories<connectors::OutboundSink>();
  }
  co_return co_await std::move(builder).build_async();
}

// Uses the steady clock, which changes to the system time do not affect. The cast truncates, so
// 1.9 ms is reported as 1.
long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

int build_command(std::span<const std::string> args) {
  if (args.empty()) return usage_error(kBuildUsage);
  BuildArgs a;
  a.dir = args[0];
  for (const auto& flag : args.subspan(1)) {
    if (flag == "--async") {
      a.async = true;
    } else if (flag == "--test-plugins") {
      a.test_plugins = true;
    } else if (flag == "--shutdown") {
      a.shutdown = true;
    } else if (flag == "--stdin-wire") {
      a.stdin_wire = true;
    } else {
      return usage_error(kBuildUsage);
    }
  }
  util::CurrentThreadRuntime rt;
  // The lambda is a coroutine that reaches its captures through the closure object. That temporary
  // lives until the end of this full expression, and block_on finishes within it; storing the
  // coroutine and running it in a later statement would leave the captures dangling.
  return rt.block_on([&]() -> asio::awaitable<int> {
    auto built = co_await build_runtime_for(a);
    if (!built) co_return fail(built.error());
    // The backend is worked out again from the project's store setting, not asked of the built
    // store; when the setting does not resolve, "injected" is printed.
    auto backend = events::store::resolve_store_backend(built->project->config.store, a.dir);
    std::cout << "store " << (backend ? backend->debug_string() : "injected") << "\n";
    std::cout << "llm " << (built->llm ? built->llm->debug_description() : "none") << "\n";
    const auto& catalog = *built->catalog;
    print_tools("builtin", catalog.builtin());
    print_tools("declarative", catalog.declarative());
    print_tools("mcp", catalog.mcp());
    print_tools("python", catalog.python());
    if (a.async) {
      // The block under this lock has no co_await, so the mutex is never held across a suspension.
      std::lock_guard lock(built->plugin_handles->mutex);
      for (const auto& handle : built->plugin_handles->handles) {
        std::cout << "plugin " << handle.name << " " << handle.plugin_type << "\n";
      }
    }
    // Pushes the listing out before the shutdown steps, so that a reader on a pipe need not wait
    // for them to see it.
    std::cout.flush();
    if (a.shutdown) {
      auto since = std::chrono::steady_clock::now();
      co_await runtime::shutdown_plugins(*built);
      std::cout << "shutdown_plugins_ms " << elapsed_ms(since) << "\n";
      // The clock restarts here, so the second figure covers the MCP servers alone and not the
      // plugin shutdown before it.
      since = std::chrono::steady_clock::now();
      co_await runtime::shutdown_mcp_servers(*built);
      std::cout << "shutdown_mcp_ms " << elapsed_ms(since) << "\n";
    }
    co_return 0;
  }());
}

std::expected<std::string, std::string> read_regular_file(const std::string& path) {
  std::error_code ec;
  // With an error code passed in, the check returns false instead of throwing, so a missing path
  // and a directory give the same message.
  if (!std::filesystem::is_regular_file(path, ec))
    return std::unexpected(path + ": not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot be read");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The step and stream defaults hold when their flags are absent. The deps member holds the
// contents of the file, not its path.
struct AgentStepArgs {
  std::string dir, agent, task, step = "s1", stream = "probe-run", deps;
  bool fresh = false, resumed = false;
};

asio::awaitable<int> run_agent_step(AgentStepArgs a) {
  auto built = co_await build_runtime(a.dir);
  if (!built) co_return fail(built.error());
  const Runtime& rt = *built;
  auto agent = rt.project->agents.find(a.agent);
  // The agent is looked up before the provider is checked, so a misspelt name is reported even in
  // a project without an LLM.
  if (agent == rt.project->agents.end()) co_return fail("agent '" + a.agent + "' not found");
  if (!rt.llm) {
    co_return fail("step '" + a.step + "' runs agent '" + a.agent +
                   "' but no LLM provider is configured; add an `llm:` section to project.yml");
  }
  const auto& config = rt.project->config;
  runtime::AgentStepInput in;
  // The project's runtime section is optional; without it the context settings come from a
  // default-constructed ContextWindowConfig.
  in.context = runtime::ContextConfig::from(config.runtime ? config.runtime->context
                                                           : config::ContextWindowConfig{});
  in.approval_timeout = rt.approval_timeout;
  in.step_id = a.step;
  in.agent = agent->second;
  in.task = a.task;
  in.dependency_context = a.deps;
  in.provider = rt.llm;
  in.orchestrator = rt.orchestrator;
  in.bus = rt.bus;
  in.store = rt.store;
  in.executor = rt.executor;
  in.catalog = rt.catalog;
  in.memory = engine::tools::RunMemory::create(rt.bus);
  in.run_stream_id = a.stream;
  in.working_dir = a.dir;
  // Drawn anew for each call, so two runs of the same step carry different correlation ids.
  in.correlation_id = util::Uuid::new_v4();
  in.default_max_iterations = config.defaults.max_iterations;
  in.fresh_context = a.fresh;
  in.resumed = a.resumed;
  in.rate_limiter = std::make_shared<runtime::RunRateLimiter>(config.contracts.rate_limit);
  // An agent without a policy entry leaves the input's agent_policy at its initial value.
  if (auto policy = rt.agent_policies.find(a.agent); policy != rt.agent_policies.end()) {
    in.agent_policy = policy->second;
  }
  auto result = co_await runtime::agent_step_loop(std::move(in));
  if (!result) co_return fail(result.error());
  std::cout << result->to_json_text() << "\n";
  co_return 0;
}

int agent_step_command(std::span<const std::string> args) {
  if (args.size() < 3) return usage_error(kAgentStepUsage);
  AgentStepArgs a;
  a.dir = args[0];
  a.agent = args[1];
  a.task = args[2];
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Flags without a value are tested first. The other branch needs a following word, so "--step"
    // standing last falls through to the usage error.
    if (flag == "--fresh") {
      a.fresh = true;
    } else if (flag == "--resumed") {
      a.resumed = true;
    } else if (i + 1 < args.size() &&
               (flag == "--step" || flag == "--stream" || flag == "--deps-file")) {
      const std::string& value = args[++i];
      if (flag == "--step") a.step = value;
      if (flag == "--stream") a.stream = value;
      if (flag == "--deps-file") {
        // The file is read while arguments are parsed, before any project is loaded. A bad file
        // prints its own reason and exits with 1, where a bad flag exits with 2.
        auto text = read_regular_file(value);
        if (!text) return fail(text.error());
        a.deps = std::move(*text);
      }
    } else {
      return usage_error(kAgentStepUsage);
    }
  }
  util::CurrentThreadRuntime rt;
  return rt.block_on(run_agent_step(std::move(a)));
}

struct ContextArgs {
  std::string dir, stream, system, user;
  std::vector<runtime::MemoryLine> memory;
  std::optional<util::UtcTime> since;
};

asio::awaitable<int> run_context(ContextArgs a) {
  auto built = co_await build_runtime(a.dir);
  if (!built) co_return fail(built.error());
  const auto& config = built->project->config;
  // The values are matched by position, so their order must follow ContextBuilder's own.
  runtime::ContextBuilder builder{
      runtime::ContextConfig::from(config.runtime ? config.runtime->context
                                                  : config::ContextWindowConfig{}),
      a.stream,
      a.system,
      a.user,
      built->store,
      {},
      built->llm,
      built->bus,
      a.since};
  if (!a.memory.empty()) {
    // The closure owns a copy of the lines, and each call returns a fresh copy of them, so a
    // repeated call still gets the full list. The callback is left unset when no --memory was
    // given.
    builder.memory = [lines = a.memory]() -> asio::awaitable<std::vector<runtime::MemoryLine>> {
      co_return lines;
    };
  }
  auto context = co_await builder.build();
  if (!context) co_return fail(context.error().message());
  util::JsonWriter out;
  out.begin_object().key("size").number(context->size).key("messages").begin_array();
  for (const auto& m : context->messages) m.to_json_text(out);
  out.end_array().end_object();
  std::cout << out.text() << "\n";
  co_return 0;
}

int context_command(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error(kContextUsage);
  ContextArgs a;
  a.dir = args[0];
  a.stream = args[1];
  for (std::size_t i = 2; i < args.size(); ++i) {
    // Unlike agent-step, every option of this command takes a value, so one check at the top
    // covers them all.
    if (i + 1 >= args.size()) return usage_error(kContextUsage);
    const std::string& flag = args[i];
    const std::string& value = args[++i];
    if (flag == "--system") {
      a.system = value;
    } else if (flag == "--user") {
      a.user = value;
    } else if (flag == "--memory") {
      auto eq = value.find('=');
      if (eq == std::string::npos) return usage_error(kContextUsage);
      // Only the first equals sign splits: "a=b=c" gives "a" and "b=c". Repeated keys are all
      // kept, in command-line order.
      a.memory.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (flag == "--since") {
      auto since = util::parse_rfc3339_lenient(value);
      // A malformed time prints the parser's own message and exits with 1, not with the usage
      // text.
      if (!since) return fail(since.error());
      a.since = *since;
    } else {
      return usage_error(kContextUsage);
    }
  }
  util::CurrentThreadRuntime rt;
  return rt.block_on(run_context(std::move(a)));
}

}  // namespace

// Each macro use defines a static object whose name ends in a __COUNTER__ value, which lets
// several registrations stand in one file.
KAVO_PROBE_COMMAND("build", kBuildUsage, build_command);
KAVO_PROBE_COMMAND("agent-step", kAgentStepUsage, agent_step_command);
KAVO_PROBE_COMMAND("context", kContextUsage, context_command);

}  // namespace kavo::probe
