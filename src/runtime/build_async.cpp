#include "runtime/build_async.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/cursor_store.hpp"
#include "connectors/factories.hpp"
#include "events/store/store_backend.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/startup.hpp"
#include "plugin/registry.hpp"
#include "runtime/dead_runs.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/store_open.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::runtime {
namespace {

namespace asio = boost::asio;
using connectors::PluginHandle;
using connectors::PluginStartContext;

struct StartFailure {
  std::string name;
  std::string plugin_type;
  std::string error;
};

struct StartedSection {
  std::vector<PluginHandle> handles;
  std::vector<StartFailure> failures;
};

asio::awaitable<std::expected<events::EventBusPtr, std::string>> open_event_bus(
    const RuntimeBuilder& builder) {
  if (builder.bus) co_return builder.bus;
  if (builder.store) co_return std::make_shared<events::EventBus>(builder.store);
  auto store = co_await open_project_store_async(builder.project(), builder.project_root());
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return std::make_shared<events::EventBus>(std::move(*store));
}

std::expected<connectors::CursorStorePtr, std::string> open_cursor_file(
    const std::filesystem::path& root, const events::store::StoreBackend& backend) {
  auto opened = connectors::open_cursor_store(root, backend);
  if (!opened) return std::unexpected("failed to open cursor store: " + opened.error().message());
  return std::move(*opened);
}

// Why a built plugin of `type` is not started in this process; none when it
// is. A poll beside serve would fetch what serve fetches (its cursor is read
// only at start), and without a kept cursor every start would fetch the
// items again: only serve polls.
const char* not_started_because(std::string_view type, connectors::RouterInProcess router) {
  if (type == "http_poll" && router == connectors::RouterInProcess::Absent) {
    return "http_poll polls only under `kavo serve`; its items are left for serve to fetch";
  }
  return nullptr;
}

// Builds one section through a registry of the given factories, then starts
// each built plugin in section order. A start failure is listed, not fatal;
// a configuration error fails the section before anything of it is started.
template <typename T>
asio::awaitable<std::expected<StartedSection, std::string>> start_section(
    const char* prefix, const std::vector<util::YamlValue>& entries,
    std::vector<plugin::PluginFactoryPtr<T>> factories,
    const std::vector<plugin::PluginFactoryPtr<T>>& extra, const PluginStartContext& context) {
  // Left out only once built, so that a bad entry fails the build everywhere.
  plugin::PluginRegistry<T> registry;
  for (auto& factory : factories) registry.register_plugin(std::move(factory));
  for (const auto& factory : extra) registry.register_plugin(factory);
  auto built = registry.build_section(entries);
  if (!built) co_return std::unexpected(prefix + built.error().message());
  StartedSection started;
  for (auto& plugin : *built) {
    if (const char* reason = not_started_because(plugin.plugin_type, context.router)) {
      started.failures.push_back({plugin.name, plugin.plugin_type, reason});
      continue;
    }
    auto handle = co_await plugin.instance->start(plugin.name, context);
    plugin.instance.reset();
    if (handle) {
      started.handles.push_back(std::move(*handle));
    } else {
      started.failures.push_back({plugin.name, plugin.plugin_type, handle.error().message()});
    }
  }
  co_return started;
}

void report_start_failures(const char* word, const std::vector<StartFailure>& failures,
                           std::vector<std::string>& listed) {
  for (const auto& failure : failures) {
    listed.push_back(failure.name + ": " + failure.error);
    std::fprintf(stderr, "kavo: %s '%s' (%s) not started: %s\n", word, failure.name.c_str(),
                 failure.plugin_type.c_str(), failure.error.c_str());
  }
  std::fflush(stderr);
}

// The servers' tools are left out of the catalogue, so an agent that calls one
// is told only that no such tool exists: the reason is said here, once.
void report_mcp_start_failures(const std::vector<mcp::McpStartFailure>& failures) {
  for (const auto& failure : failures) {
    const std::string line = "kavo: MCP server '" +
                             util::escape_controls(failure.server, util::Newline::Replace) +
                             "' not started after " + std::to_string(failure.attempts) +
                             (failure.attempts == 1 ? " attempt: " : " attempts: ") +
                             util::escape_controls(failure.reason, util::Newline::Replace) +
                             "; its tools are not offered\n";
    std::fputs(line.c_str(), stderr);
  }
  std::fflush(stderr);
}

// The `stdin` entries of `connectors:` when standard input is reserved: they
// are taken out of the section before it is built, each listed as not started.
std::vector<StartFailure> take_stdin_connectors(std::vector<util::YamlValue>& entries) {
  std::vector<StartFailure> dropped;
  std::erase_if(entries, [&dropped](const util::YamlValue& entry) {
    const auto* type = entry.find("type");
    if (!type || !type->as_string() || *type->as_string() != "stdin") return false;
    const auto* name = entry.find("name");
    dropped.push_back({name && name->as_string() ? *name->as_string() : std::string("stdin"),
                       "stdin",
                       "stdin connector is not available under mcp serve (standard input "
                       "carries the MCP wire)"});
    return true;
  });
  return dropped;
}

// What started plugins have to say: a listener still waiting for its
// address, say.
void report_notices(const char* word, const std::vector<PluginHandle>& handles) {
  for (const auto& handle : handles) {
    if (!handle.notice) continue;
    std::fprintf(stderr, "kavo: %s '%s' (%s) %s\n", word, handle.name.c_str(),
                 handle.plugin_type.c_str(), handle.notice->c_str());
  }
  std::fflush(stderr);
}

}  // namespace

asio::awaitable<std::expected<Runtime, std::string>> build_runtime_async(
    RuntimeBuilder builder, std::chrono::steady_clock::duration join_limit) {
  auto reaper = co_await asio::this_coro::executor;
  // 1. The three sections; without any of them this is the synchronous build.
  const auto& config = builder.project().config;
  const auto mcp_servers = config.mcp_servers;
  auto connector_entries = config.connectors;
  const bool stdin_reserved = builder.stdin_reserved;
  const auto router = builder.router();
  const auto output_entries = config.outputs;
  if (mcp_servers.empty() && connector_entries.empty() && output_entries.empty()) {
    co_return std::move(builder).build(McpInput{}, reaper);
  }
  const std::filesystem::path root = builder.project_root();

  // 2. The event bus.
  auto bus = co_await open_event_bus(builder);
  if (!bus) co_return std::unexpected(std::move(bus.error()));

  // 3, 4. The MCP servers; each one that failed to start is recorded first.
  McpInput mcp_input;
  std::vector<mcp::McpStartFailure> mcp_failures;
  if (!mcp_servers.empty()) {
    auto startup = co_await mcp::start_mcp_servers(mcp_servers, root, *bus);
    if (!startup) co_return std::unexpected(std::move(startup.error()));
    co_await mcp::publish_mcp_startup_failures(*bus, startup->failures);
    mcp_failures = std::move(startup->failures);
    mcp_input.server_tools = std::move(startup->server_tools);
    mcp_input.registry = std::move(startup->registry);
  }

  // 5. The backend again: it decides where the cursor file may live.
  auto backend = events::store::resolve_store_backend(config.store, root);
  if (!backend) co_return std::unexpected("project.store: " + backend.error().message());

  // 6. The synchronous build over this bus and its store.
  builder.bus = *bus;
  if (!builder.store) builder.store = (*bus)->store();
  auto factories_in = std::move(builder.extra_connector_factories);
  auto factories_out = std::move(builder.extra_output_factories);
  auto built = std::move(builder).build(std::move(mcp_input), reaper);
  if (!built) co_return std::unexpected(std::move(built.error()));
  Runtime runtime = std::move(*built);

  // 7. The started servers, with the number of their tools in the catalogue.
  if (runtime.mcp_registry) {
    co_await mcp::publish_mcp_connected(runtime.bus, *runtime.mcp_registry, *runtime.catalog);
  }

  // 8. The cursor file.
  auto cursor_store = open_cursor_file(root, *backend);
  if (!cursor_store) co_return std::unexpected(std::move(cursor_store.error()));
  const PluginStartContext context{root, runtime.bus, std::move(*cursor_store), router};

  // 9, 10. Connectors, then outputs.
  std::vector<StartFailure> reserved;
  if (stdin_reserved) reserved = take_stdin_connectors(connector_entries);
  auto connectors =
      co_await start_section("connectors: ", connector_entries,
                             connectors::default_connector_factories(), factories_in, context);
  if (!connectors) co_return std::unexpected(std::move(connectors.error()));
  auto outputs = co_await start_section(
      "outputs: ", output_entries, connectors::default_output_factories(), factories_out, context);
  if (!outputs) {
    // Connectors already running would otherwise outlive the failed build.
    co_await stop_plugins(std::move(connectors->handles), join_limit);
    co_return std::unexpected(std::move(outputs.error()));
  }

  // 11. The start failures: MCP servers, connectors, outputs.
  report_mcp_start_failures(mcp_failures);
  report_start_failures("connector", reserved, runtime.plugin_start_failures);
  report_start_failures("connector", connectors->failures, runtime.plugin_start_failures);
  report_start_failures("output", outputs->failures, runtime.plugin_start_failures);
  report_notices("connector", connectors->handles);

  // 12. The handles, connectors first, each section in start order.
  {
    std::lock_guard lock(runtime.plugin_handles->mutex);
    auto& list = runtime.plugin_handles->handles;
    for (auto& handle : connectors->handles) list.push_back(std::move(handle));
    for (auto& handle : outputs->handles) list.push_back(std::move(handle));
  }
  co_return runtime;
}

asio::awaitable<std::expected<Runtime, std::string>> RuntimeBuilder::build_async() && {
  auto built = co_await build_runtime_async(std::move(*this), kPluginJoinLimit);
  // Runs left behind by processes that are gone are closed before anything
  // reads or resumes them.
  if (built) (void)co_await settle_dead_runs(built->bus);
  co_return built;
}

}  // namespace kavo::runtime
