#include "runtime/runtime.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "events/store/factory.hpp"
#include "events/store/store_backend.hpp"
#include "mcp/tool_call.hpp"
#include "runtime/llm_selection.hpp"
#include "runtime/tool_registration.hpp"

namespace kavo::runtime {
namespace {

// The runtime folder holds the event log: it is made for its owner alone.
constexpr std::string_view kRuntimeDirName = ".kavo";

std::expected<void, std::string> create_store_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  auto failed = [&](const std::string& why) {
    return std::unexpected("failed to create store directory " + dir.string() + ": " + why);
  };
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return failed(ec.message());
  }
  const mode_t mode = dir.filename() == kRuntimeDirName ? 0700 : 0777;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return failed(std::strerror(errno));
  return {};
}

std::expected<events::store::EventStorePtr, std::string> open_project_store(
    const config::LoadedProject& project, const std::filesystem::path& root) {
  auto backend = events::store::resolve_store_backend(project.config.store, root);
  if (!backend) return std::unexpected("project.store: " + backend.error().message());
  const auto* sqlite = backend->sqlite();
  if (!sqlite) {
    return std::unexpected("project.store backend " + backend->debug_string() +
                           " requires async open \xE2\x80\x94 call RuntimeBuilder::build_async or "
                           "inject a pre-built store");
  }
  const auto dir = sqlite->path.parent_path();
  if (!dir.empty()) {
    if (auto made = create_store_directory(dir); !made) return std::unexpected(made.error());
  }
  auto opened = events::store::open_store(*backend);
  if (!opened) return std::unexpected("failed to open event store: " + opened.error().message());
  return std::move(*opened);
}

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

RuntimeBuilder::RuntimeBuilder(config::LoadedProject project, std::filesystem::path project_root)
    : project_(std::move(project)), project_root_(std::move(project_root)) {}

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

  const auto& config = project_.config;
  auto policy = std::make_shared<const policy::PolicyEngine>(config.policy);
  rt.rules = std::make_shared<const esaa::OrchestratorRules>(
      esaa::OrchestratorRules::make(config.contracts.file_write, policy, project_root_));
  rt.orchestrator = std::make_shared<const esaa::Orchestrator>(rt.rules, rt.bus);
  for (const auto& [name, agent] : project_.agents) {
    if (agent.policy) {
      rt.agent_policies.emplace(name, std::make_shared<const policy::PolicyEngine>(*agent.policy));
    }
  }

  if (llm) {
    rt.llm = llm;
  } else {
    auto made = create_llm_provider(config.llm, project_.pipelines);
    if (!made) return std::unexpected(made.error());
    rt.llm = std::move(*made);
  }

  auto catalog = fill_catalog(project_, project_root_, mcp, *python_tools);
  if (!catalog) return std::unexpected(catalog.error());
  rt.catalog = std::make_shared<const engine::tools::ToolCatalog>(std::move(*catalog));

  const config::ShellConfig shell = config.runtime ? config.runtime->shell : config::ShellConfig{};
  rt.shell_pool = ShellSessionPool::create(shell, rt.bus, reaper);
  std::shared_ptr<McpToolCaller> mcp_caller;
  if (mcp.registry) mcp_caller = std::make_shared<RegistryToolCaller>(mcp.registry);
  rt.executor =
      executor ? executor
               : make_action_executor({rt.catalog, rt.shell_pool, mcp_caller, python_caller, {}});
  rt.mcp_registry = std::move(mcp.registry);

  rt.watcher = watcher.value_or(StoreWatcherSettings{});
  rt.project_root = project_root_;
  rt.approval_channel = std::move(approval_channel_);
  rt.reasoning_channel = std::move(reasoning_channel_);
  rt.approval_timeout = approval_timeout.value_or(esaa::kDefaultApprovalTimeout);
  rt.project = std::make_shared<const config::LoadedProject>(std::move(project_));
  return rt;
}

}  // namespace kavo::runtime
