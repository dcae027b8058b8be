/*
 * Assembles a Runtime from a loaded project in dependency order: the store, the bus over it, the
 * rules and orchestrator, the provider, the tool catalogue, then the shell pool and the executor
 * that use them. Parts already set on the builder take the place of those it would make. Errors
 * travel as strings, and the first one ends the build.
 */
#include "runtime/runtime.hpp"

#include "mcp/tool_call.hpp"
#include "runtime/llm_selection.hpp"
#include "runtime/store_open.hpp"
#include "runtime/tool_registration.hpp"

namespace kavo::runtime {
namespace {

// Starts from the built-in tools and adds declarative, MCP and Python tools in that order. The
// first source that fails ends the filling, and the prefix of the error tells which one it was.
std::expected<engine::tools::ToolCatalog, std::string> fill_catalog(
    const config::LoadedProject& project, const std::filesystem::path& root, const McpInput& mcp,
    config::PythonToolDiscovery& python_tools) {
  engine::tools::ToolCatalog catalog = engine::tools::builtin_tool_catalog();
  if (auto done = register_declarative_tools(catalog, project.tools); !done) {
    return std::unexpected("tool catalog error: " + done.error());
  }
  if (auto done = register_mcp_tools(catalog, mcp.server_tools); !done) {
    return std::unexpected("mcp catalog error: " + done.error());
  }
  if (auto done = register_python_tools(catalog, root, python_tools); !done) {
    return std::unexpected("python catalog error: " + done.error());
  }
  return catalog;
}

// The executor's MCP branch: calls on the runtime's started servers.
class RegistryToolCaller final : public McpToolCaller {
 public:
  explicit RegistryToolCaller(mcp::McpRegistryPtr registry) : registry_(std::move(registry)) {}
  // `entry` is taken by reference, so it must stay alive until the awaited call has begun reading
  // it; the name and arguments are owned by the coroutine.
  boost::asio::awaitable<ToolOutcome> call(std::string name, const engine::tools::McpTool& entry,
                                           std::string arguments) override {
    auto outcome = co_await mcp::call_mcp_tool(std::move(name), entry.server, entry.tool, registry_,
                                               std::move(arguments));
    co_return outcome ? ToolOutcome::success(std::move(*outcome))
                      : ToolOutcome::failure(std::move(outcome.error()));
  }

 private:
  mcp::McpRegistryPtr registry_;
};

}  // namespace

RuntimeBuilder::RuntimeBuilder(config::LoadedProject project, std::filesystem::path project_root,
                               connectors::RouterInProcess router)
    : project_(std::move(project)), project_root_(std::move(project_root)), router_(router) {}

// Returns the same builder, not a new one, so that calls can be chained on a temporary up to
// `build`.
RuntimeBuilder&& RuntimeBuilder::with_approval_channel(std::string name) && {
  approval_channel_ = std::move(name);
  return std::move(*this);
}

RuntimeBuilder&& RuntimeBuilder::with_reasoning_channel(std::string name) && {
  reasoning_channel_ = std::move(name);
  return std::move(*this);
}

std::expected<Runtime, std::string> RuntimeBuilder::build(McpInput mcp,
                                                          boost::asio::any_io_executor reaper) && {
  Runtime rt;
  if (store) {
    rt.store = store;
  } else {
    auto opened = open_project_store(project_, project_root_);
    if (!opened) return std::unexpected(opened.error());
    rt.store = std::move(*opened);
  }
  rt.bus = bus ? bus : std::make_shared<events::EventBus>(rt.store);

  // A reference into `project_`, so the project may be moved away only after its last use.
  const auto& config = project_.config;
  // The policy reads each command with the grammar of the shell that runs it.
  const config::ShellConfig shell = config.runtime ? config.runtime->shell : config::ShellConfig{};
  auto policy = std::make_shared<const policy::PolicyEngine>(config.policy, shell.shell_path);
  rt.rules = std::make_shared<const esaa::OrchestratorRules>(esaa::OrchestratorRules::make(
      config.contracts.file_write, policy, project_root_, config.store));
  rt.orchestrator = std::make_shared<const esaa::Orchestrator>(rt.rules, rt.bus);
  // Agents without a policy of their own get no entry; a name missing from the map means only the
  // project's policy applies.
  for (const auto& [name, agent] : project_.agents) {
    if (agent.policy) {
      rt.agent_policies.emplace(
          name, std::make_shared<const policy::PolicyEngine>(*agent.policy, shell.shell_path));
    }
  }

  if (llm) {
    rt.llm = llm;
  } else {
    auto made = create_llm_provider(config.llm, project_.pipelines);
    if (!made) return std::unexpected(made.error());
    rt.llm = std::move(*made);
  }

  // `python_tools` is dereferenced here whatever the project holds, so it must not be null.
  auto catalog = fill_catalog(project_, project_root_, mcp, *python_tools);
  if (!catalog) return std::unexpected(catalog.error());
  rt.catalog = std::make_shared<const engine::tools::ToolCatalog>(std::move(*catalog));

  // No step from here on returns an error, so work on `reaper` is started only once the store,
  // provider and catalogue are all there.
  rt.shell_pool = ShellSessionPool::create(shell, rt.bus, reaper);
  rt.owner_renewal = OwnerRenewal::start(rt.store, reaper);
  std::shared_ptr<McpToolCaller> mcp_caller;
  // The registry is copied into the caller before it is moved into the runtime below; the other
  // way round the caller would hold a null one. Without a registry the executor gets a null MCP
  // caller.
  if (mcp.registry) mcp_caller = std::make_shared<RegistryToolCaller>(mcp.registry);
  // A ready-made executor is used as it is: the catalogue, shell pool and callers from above are
  // not handed to it.
  rt.executor =
      executor ? executor
               : make_action_executor({rt.catalog, rt.shell_pool, mcp_caller, python_caller, {}});
  rt.mcp_registry = std::move(mcp.registry);

  rt.watcher = watcher.value_or(StoreWatcherSettings{});
  rt.project_root = project_root_;
  rt.approval_channel = std::move(approval_channel_);
  rt.reasoning_channel = std::move(reasoning_channel_);
  rt.approval_timeout = approval_timeout.value_or(esaa::kDefaultApprovalTimeout);
  // The environment is read even when a bound was set, because the argument of `value_or` is
  // evaluated first; the set bound still wins.
  rt.busy_write_bound = busy_write_bound.value_or(events::busy_write_bound_from_environment());
  // Moved last, since the steps above read the project through `config` and `project_`.
  rt.project = std::make_shared<const config::LoadedProject>(std::move(project_));
  return rt;
}

}  // namespace kavo::runtime
