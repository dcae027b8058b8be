// MCP client subcommands: start a project's MCP servers as the runtime build
// does, then list the catalogue's MCP entries or call MCP tools.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "config/loader.hpp"
#include "engine/tools/catalog.hpp"
#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/startup.hpp"
#include "mcp/tool_call.hpp"
#include "probe.hpp"
#include "runtime/tool_registration.hpp"
#include "util/async/runtime.hpp"
#include "util/json/value_text.hpp"
#include "util/json/writer.hpp"

namespace kavo::probe {
namespace {

namespace fs = std::filesystem;

// The servers started, the catalogue built over them and the bus they report to.
struct Started {
  events::EventBusPtr bus;
  // Whoever receives a Started must await shutdown on this registry before finishing, as both
  // commands below do.
  mcp::McpRegistryPtr registry;
  engine::tools::ToolCatalog catalog;
};

// The event store and bus of the project, opened as the runtime build opens them.
asio::awaitable<std::expected<events::EventBusPtr, std::string>> open_bus(
    const config::LoadedProject& project, const fs::path& root) {
  auto backend = events::store::resolve_store_backend(project.config.store, root);
  if (!backend) co_return std::unexpected("project.store: " + backend.error().message());
  if (const auto* sqlite = backend->sqlite()) {
    const fs::path parent = fs::path(sqlite->path).parent_path();
    std::error_code error;
    // The path may be a bare file name with no parent, and then there is nothing to create. A
    // folder that already exists leaves error clear and is no failure.
    if (!parent.empty()) fs::create_directories(parent, error);
    if (error)
      co_return std::unexpected("failed to create store directory " + parent.string() + ": " +
                                error.message());
  }
  // sqlite points into backend, so it must not be used after the backend is moved away here.
  auto store = co_await events::store::open_store_async(std::move(*backend));
  if (!store) co_return std::unexpected("failed to open event store: " + store.error().message());
  co_return std::make_shared<events::EventBus>(std::move(*store));
}

// Starts the servers, records the failures, builds the catalogue (built-ins,
// then the MCP tools) and records the connections. On a catalogue error the
// servers are stopped before the error is returned.
asio::awaitable<std::expected<Started, std::string>> start(const fs::path& root) {
  auto project = config::load_project(root);
  if (!project) co_return std::unexpected(project.error().message());
  auto bus = co_await open_bus(*project, root);
  if (!bus) co_return std::unexpected(bus.error());
  // The bus has to be open by now, because the servers are handed it as they start.
  auto startup = co_await mcp::start_mcp_servers(project->config.mcp_servers, root, *bus);
  if (!startup) co_return std::unexpected(startup.error());
  // A server that fails to start does not end the command. Its failure is recorded on the bus and
  // the work goes on with the servers that did start.
  co_await mcp::publish_mcp_startup_failures(*bus, startup->failures);
  Started started{*bus, startup->registry, engine::tools::builtin_tool_catalog()};
  if (auto registered = runtime::register_mcp_tools(started.catalog, startup->server_tools);
      !registered) {
    co_await started.registry->shutdown(mcp::kMcpStopGrace);
    co_return std::unexpected("mcp catalog error: " + registered.error());
  }
  // This comes after the registration because it reads the finished catalogue along with the
  // registry.
  co_await mcp::publish_mcp_connected(started.bus, *started.registry, started.catalog);
  co_return started;
}

constexpr std::string_view kToolsUsage = "mcp-tools DIR";
int mcp_tools(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error(kToolsUsage);
  util::CurrentThreadRuntime runtime;
  // The root is a coroutine parameter and not a capture: parameters are copied into the
  // coroutine's own frame, while captures live in the lambda object.
  return runtime.block_on([](fs::path root) -> asio::awaitable<int> {
    auto started = co_await start(root);
    if (!started) co_return fail(started.error());
    for (const auto& [id, entry] : started->catalog.mcp()) {
      util::JsonWriter out;
      out.begin_object();
      out.key("id").string(id);
      out.key("server").string(entry.server);
      out.key("tool").string(entry.tool);
      out.key("description").string(entry.head.definition.description);
      out.key("parameters");
      util::write_json_value(out, entry.head.definition.parameters);
      out.key("requires_approval").boolean(entry.head.requires_approval);
      out.key("no_resume").boolean(entry.head.no_resume);
      out.end_object();
      std::cout << out.text() << '\n';
    }
    // Flushed before the shutdown, so the reader has the lines without waiting for the servers to
    // stop.
    std::cout.flush();
    co_await started->registry->shutdown(mcp::kMcpStopGrace);
    co_return 0;
  }(args[0]));
}

// One call with its destination resolved. It is passed to call_into by value, so a spawned task
// owns its strings and does not depend on the loop that made them.
struct Call {
  std::string id;
  std::string server;
  std::string tool;
  std::string arguments;
};

// Success and failure have the same shape: "ok" tells them apart, and "text" holds the tool's
// result or the error.
std::string outcome_line(const mcp::McpToolOutcome& outcome) {
  util::JsonWriter out;
  out.begin_object();
  out.key("ok").boolean(outcome.has_value());
  out.key("text").string(outcome ? *outcome : outcome.error());
  out.end_object();
  return std::move(out).take();
}

// Where the call goes: the catalogue's entry, else the id's own "mcp__S__T".
std::optional<std::pair<std::string, std::string>> target(const engine::tools::ToolCatalog& catalog,
                                                          const std::string& id) {
  // The catalogue comes first because its entry states server and tool outright, with no need to
  // take the id apart.
  if (auto found = catalog.mcp().find(id); found != catalog.mcp().end())
    return std::make_pair(found->second.server, found->second.tool);
  if (!id.starts_with("mcp__")) return std::nullopt;
  // The search starts at 5, past "mcp__". For "mcp__files__read_all" it finds 10, so the server is
  // "files" and the tool, from 12 on, is "read_all". The first separator decides, so
  // "mcp__a__b__c" means server "a" and tool "b__c".
  const auto split = id.find("__", 5);
  if (split == std::string::npos) return std::nullopt;
  return std::make_pair(id.substr(5, split - 5), id.substr(split + 2));
}

// The result goes into the caller's slot instead of a return value, because a spawned task is only
// joined. The slot must stay valid until the coroutine ends.
asio::awaitable<void> call_into(mcp::McpRegistryPtr registry, Call call, std::string* line) {
  *line = outcome_line(
      co_await mcp::call_mcp_tool(call.id, call.server, call.tool, registry, call.arguments));
}

constexpr std::string_view kCallUsage = "mcp-call DIR [--parallel] ID ARGS [ID ARGS ...]";
int mcp_call(std::span<const std::string> args) {
  if (args.empty()) return usage_error(kCallUsage);
  const fs::path root = args[0];
  args = args.subspan(1);
  const bool parallel = !args.empty() && args[0] == "--parallel";
  if (parallel) args = args.subspan(1);
  // Ids and arguments come in pairs, so an odd count means that one of them is missing.
  if (args.empty() || args.size() % 2 != 0) return usage_error(kCallUsage);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    std::string arguments = args[i + 1];
    // "@PATH" takes the arguments from a file. The files are read before any server is started, so
    // a missing one fails early with nothing to stop.
    if (arguments.starts_with("@")) {
      auto content = read_file(arguments.substr(1));
      if (!content) return fail(arguments.substr(1) + ": " + content.error().message());
      arguments = std::move(*content);
    }
    pairs.emplace_back(args[i], std::move(arguments));
  }
  util::CurrentThreadRuntime runtime;
  return runtime.block_on([](fs::path root, std::vector<std::pair<std::string, std::string>> pairs,
                             bool parallel) -> asio::awaitable<int> {
    auto started = co_await start(root);
    if (!started) co_return fail(started.error());
    // Sized once and not resized afterwards, because the tasks hold pointers to its elements. One
    // slot per call also keeps the output in argument order, whichever call finishes first.
    std::vector<std::string> lines(pairs.size());
    std::vector<util::JoinHandle> running;
    const auto executor = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      auto [id, arguments] = pairs[i];
      auto where = target(started->catalog, id);
      if (!where) {
        // An id that leads nowhere fills its own slot with an error line, and the remaining calls
        // still run. The status stays 0, so callers must look at "ok".
        lines[i] = outcome_line(std::unexpected("not an mcp tool id: " + id));
        continue;
      }
      Call call{id, where->first, where->second, arguments};
      if (parallel) {
        // Parallel calls are only started here and run while this coroutine is suspended. In the
        // other branch each call is finished before the next begins.
        running.push_back(util::spawn(executor, call_into(started->registry, call, &lines[i])));
      } else {
        co_await call_into(started->registry, call, &lines[i]);
      }
    }
    // Every task must have ended before lines is read and before the registry it uses is shut
    // down.
    for (auto& task : running) co_await task.join();
    for (const auto& line : lines) std::cout << line << '\n';
    std::cout.flush();
    co_await started->registry->shutdown(mcp::kMcpStopGrace);
    co_return 0;
  }(root, std::move(pairs), parallel));
}

KAVO_PROBE_COMMAND("mcp-tools", kToolsUsage, mcp_tools);
KAVO_PROBE_COMMAND("mcp-call", kCallUsage, mcp_call);

}  // namespace
}  // namespace kavo::probe
