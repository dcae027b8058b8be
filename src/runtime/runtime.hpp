// A Runtime is everything one loaded project needs to run pipelines and agents:
// the event store and bus, the compiled rules and the orchestrator, the tool
// catalogue, the LLM provider, the shell pool and the action executor. A
// RuntimeBuilder collects the project, its directory, the default channel names
// and optional ready-made parts; `build` makes the rest on the calling thread
// without suspending, starting no child and opening no connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/loader.hpp"
#include "connectors/plugin.hpp"
#include "engine/tools/catalog.hpp"
#include "esaa/orchestrator.hpp"
#include "events/bus.hpp"
#include "events/run_writes.hpp"
#include "events/store/event_store.hpp"
#include "llm/provider.hpp"
#include "mcp/registry.hpp"
#include "plugin/registry.hpp"
#include "policy/policy_engine.hpp"
#include "runtime/action_executor.hpp"
#include "runtime/owner_renewal.hpp"
#include "runtime/python_tool_caller.hpp"
#include "runtime/shell_session.hpp"

namespace kavo::runtime {

// What `serve` starts its store watcher with; the runtime only carries it.
struct StoreWatcherSettings {
  std::optional<std::uint64_t> backlog_threshold = 4096;
  std::chrono::milliseconds poll_interval{100};
  std::uint64_t batch_limit = 256;
  std::uint64_t max_full_batches = 16;

  friend bool operator==(const StoreWatcherSettings&, const StoreWatcherSettings&) = default;
};

// The started MCP servers' tools and their live connections; empty without servers.
struct McpInput {
  std::map<std::string, mcp::McpServerTools> server_tools;
  mcp::McpRegistryPtr registry;
};

using AgentPolicies =
    std::map<std::string, std::shared_ptr<const policy::PolicyEngine>, std::less<>>;

struct Runtime {
  StoreWatcherSettings watcher;
  std::filesystem::path project_root;
  std::optional<std::string> approval_channel;
  std::optional<std::string> reasoning_channel;
  std::chrono::milliseconds approval_timeout = esaa::kDefaultApprovalTimeout;
  // How long, in all, a run that nothing stops keeps trying writes the log
  // refuses as busy (events/run_writes.hpp).
  std::chrono::milliseconds busy_write_bound = events::kDefaultBusyWriteBound;
  std::shared_ptr<const config::LoadedProject> project;
  events::store::EventStorePtr store;
  events::EventBusPtr bus;
  std::shared_ptr<const esaa::OrchestratorRules> rules;
  std::shared_ptr<const esaa::Orchestrator> orchestrator;
  ActionExecutorPtr executor;
  engine::tools::ToolCatalogPtr catalog;
  std::shared_ptr<ShellSessionPool> shell_pool;
  std::shared_ptr<llm::LlmProvider> llm;  // none: no `llm:` and no agent step
  mcp::McpRegistryPtr mcp_registry;       // the input's; none without MCP servers
  // The compiled `policy:` of each agent that has one, applied on top of the project's.
  AgentPolicies agent_policies;
  // Running connectors, then outputs, in start order: filled by the async
  // build, emptied by shutdown_plugins.
  std::shared_ptr<connectors::PluginHandleList> plugin_handles =
      std::make_shared<connectors::PluginHandleList>();
  // "{name}: {error}" per connector, then output, that failed to start.
  std::vector<std::string> plugin_start_failures;
  // Renews this process's claims and owner records while the runtime lives.
  std::shared_ptr<OwnerRenewal> owner_renewal;

  // Cancels each plugin and waits for it, 5 s at most each, one after the other.
  [[nodiscard]] boost::asio::awaitable<void> shutdown_plugins() const;
  // Stops each MCP server (250 ms grace), then records their "shutdown" events.
  [[nodiscard]] boost::asio::awaitable<void> shutdown_mcp_servers() const;
  // Both, plugins first.
  [[nodiscard]] boost::asio::awaitable<void> shutdown() const;
};

class RuntimeBuilder {
 public:
  // `router`: whether this process runs a router (only `serve` does). The
  // project's connectors decide from it what becomes of their requests, and
  // which of them start at all.
  RuntimeBuilder(config::LoadedProject project, std::filesystem::path project_root,
                 connectors::RouterInProcess router);

  RuntimeBuilder&& with_approval_channel(std::string name) &&;
  RuntimeBuilder&& with_reasoning_channel(std::string name) &&;

  // Optional parts, set directly by whoever makes the builder.
  std::optional<std::chrono::milliseconds> approval_timeout;  // none: 300 s
  std::optional<StoreWatcherSettings> watcher;                // none: the defaults
  events::store::EventStorePtr store;                         // when set, no store is opened
  events::EventBusPtr bus;                                    // when set, no bus is made
  ActionExecutorPtr executor;                                 // when set, no executor is made
  std::shared_ptr<llm::LlmProvider> llm;  // when set, the `llm:` section is not read
  // None: busy_write_bound_from_environment(), read as the runtime is built.
  std::optional<std::chrono::milliseconds> busy_write_bound;
  // Finds tools/*.py tools and calls them; the defaults are the process's
  // interpreter's (none without an interpreter: no tool found, none called).
  std::shared_ptr<config::PythonToolDiscovery> python_tools = config::python_tool_discovery();
  std::shared_ptr<const PythonToolCaller> python_caller = python_tool_caller();

  // Standard input belongs to someone else (the MCP wire under `mcp serve`):
  // build_async leaves every `stdin` connector out and says so.
  bool stdin_reserved = false;

  // Extra factories of the `connectors:` and `outputs:` sections, registered
  // after the built-in ones (tests add their own plugin types this way).
  std::vector<plugin::PluginFactoryPtr<connectors::InboundConnector>> extra_connector_factories;
  std::vector<plugin::PluginFactoryPtr<connectors::OutboundSink>> extra_output_factories;

  // Consumes the builder. The shell pool's reaper runs on `reaper`. The first
  // failure (store, provider, declarative, MCP, Python tools) is the whole result.
  [[nodiscard]] std::expected<Runtime, std::string> build(McpInput mcp,
                                                          boost::asio::any_io_executor reaper) &&;

  // Consumes the builder: opens the store asynchronously, starts the MCP
  // servers, runs `build`, opens the cursor file and starts the connectors and
  // outputs. A project with none of the three sections gets `build` alone.
  [[nodiscard]] boost::asio::awaitable<std::expected<Runtime, std::string>> build_async() &&;

  const config::LoadedProject& project() const { return project_; }
  const std::filesystem::path& project_root() const { return project_root_; }
  connectors::RouterInProcess router() const { return router_; }

 private:
  config::LoadedProject project_;
  std::filesystem::path project_root_;
  connectors::RouterInProcess router_;
  std::optional<std::string> approval_channel_;
  std::optional<std::string> reasoning_channel_;
};

}  // namespace kavo::runtime
