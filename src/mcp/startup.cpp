/*
 * Validates the configured server list, then starts the servers one after another. Each attempt
 * connects and lists tools; success fills both the registry and the tool map under the server's
 * name, while a server that uses up its attempts goes to the failure list. Connection parameters
 * are built once per server and reused for retries and for later restarts.
 */
#include "mcp/startup.hpp"

#include <algorithm>
#include <set>

#include "mcp/names.hpp"

namespace kavo::mcp {
namespace {

std::optional<std::string> validate(const std::vector<config::McpServerConfig>& servers) {
  std::set<std::string> seen;
  // Entries are checked in list order and the first fault is returned. A repeated name is
  // therefore reported at its second occurrence, and only if that entry does not set both lists.
  for (const auto& server : servers) {
    const std::string& name = server.name;
    if (server.allow && server.deny)
      return "mcp server '" + name + "': 'allow' and 'deny' are mutually exclusive";
    if (!seen.insert(name).second) return "duplicate mcp_servers entry '" + name + "'";
    if (auto error = mcp_segment_error(name)) return "mcp server name '" + name + "': " + *error;
    if (server.command.empty()) return "mcp server '" + name + "': command is empty";
  }
  return std::nullopt;
}

std::string connect_failure_reason(const McpError& error) {
  switch (error.kind()) {
    case McpError::Kind::Transport:
      // A time-out gets a fixed reason of its own; other transport errors leave the switch and get
      // the general "init_failed" text.
      if (error.transport_error()->kind() == plugin::TransportError::Kind::Timeout)
        return "init_timeout";
      break;
    case McpError::Kind::Spawn:
      // Uses the bare text, since message() would add a second "spawn failed" prefix.
      return "spawn_failed: " + error.text();
    case McpError::Kind::ServerConfigInvalid:
      return "init_failed: " + error.text();
    default:
      break;
  }
  return "init_failed: " + error.message();
}

std::vector<McpTool> filter_tools(std::vector<McpTool> tools,
                                  const config::McpServerConfig& server) {
  const auto listed = [](const std::vector<std::string>& names, const McpTool& tool) {
    return std::find(names.begin(), names.end(), tool.name) != names.end();
  };
  std::vector<McpTool> kept;
  for (auto& tool : tools) {
    // The allow list is consulted first. A server with neither list keeps no tools, so tools have
    // to be opted in through one of the two.
    const bool keep = server.allow  ? listed(*server.allow, tool)
                      : server.deny ? !listed(*server.deny, tool)
                                    : false;
    if (keep) kept.push_back(std::move(tool));
  }
  return kept;
}

// The wait before the k-th retry (k from 1) of a start.
std::chrono::seconds retry_wait(const config::McpServerConfig& server, std::size_t k) {
  if (!server.restart || !server.restart->backoff_secs || server.restart->backoff_secs->empty())
    return std::chrono::seconds(1);
  const auto& backoff = *server.restart->backoff_secs;
  // Retries past the end of the list reuse its last wait: with {2, 5}, k = 1 waits 2 s, k = 2
  // waits 5 s and k = 3 also waits 5 s.
  return std::chrono::seconds(backoff[std::min(k, backoff.size()) - 1]);
}

std::optional<McpRestartState> restart_state(const config::McpServerConfig& server,
                                             const McpConnectionParams& params) {
  // No state means the server is never restarted after a crash; this also keeps max_restarts at 1
  // or more in any state returned.
  if (!server.restart || !server.restart->max_restarts || *server.restart->max_restarts == 0)
    return std::nullopt;
  McpRestartState state;
  state.params = params;
  // Only an absent list becomes {1}. An empty one is passed on as it is, and the restart code
  // treats it as a wait of 1 s.
  state.backoff_secs = server.restart->backoff_secs.value_or(std::vector<std::uint64_t>{1});
  state.max_restarts = *server.restart->max_restarts;
  return state;
}

}  // namespace

McpConnectionParams mcp_connection_params(const config::McpServerConfig& server,
                                          const std::filesystem::path& project_root) {
  McpConnectionParams params;
  params.name = server.name;
  params.command = server.command;
  params.env = server.env;
  if (!server.cwd) {
    params.cwd = project_root.string();
  } else if (server.cwd->starts_with('/')) {
    params.cwd = *server.cwd;
  } else {
    // With the root "/work/app", a cwd of "tools" becomes "/work/app/tools".
    params.cwd = (project_root / *server.cwd).string();
  }
  params.init_timeout = std::chrono::seconds(server.init_timeout_secs.value_or(10));
  params.call_timeout = std::chrono::seconds(server.call_timeout_secs.value_or(60));
  return params;
}

asio::awaitable<std::expected<std::pair<McpConnectionPtr, std::vector<McpTool>>, std::string>>
connect_mcp_server(McpConnectionParams params, std::shared_ptr<McpClock> clock) {
  auto connection = co_await McpConnection::connect(std::move(params), std::move(clock));
  if (!connection) co_return std::unexpected(connect_failure_reason(connection.error()));
  auto tools = co_await (*connection)->list_tools();
  if (!tools) {
    // The server is already running at this point, so it is stopped before the connection is
    // dropped; a retry then starts from a new connection.
    co_await (*connection)->shutdown(kMcpStopGrace);
    co_return std::unexpected("tools_list_failed: " + tools.error().message());
  }
  co_return std::make_pair(std::move(*connection), std::move(*tools));
}

asio::awaitable<std::expected<McpStartup, std::string>> start_mcp_servers(
    const std::vector<config::McpServerConfig>& servers, std::filesystem::path project_root,
    events::EventBusPtr bus, std::shared_ptr<McpClock> clock) {
  if (auto error = validate(servers)) co_return std::unexpected(std::move(*error));
  McpStartup startup;
  startup.registry = std::make_shared<McpRegistry>();
  startup.registry->clock = clock;
  for (const auto& server : servers) {
    const McpConnectionParams params = mcp_connection_params(server, project_root);
    // Counts attempts, not retries: max_restarts = 3 allows 4 attempts, a restart section without
    // max_restarts allows 1, and no restart section allows 2.
    const std::size_t budget =
        server.restart ? 1 + server.restart->max_restarts.value_or(0) : std::size_t{2};
    McpStartFailure failure{server.name, {}, 0};
    std::optional<std::pair<McpConnectionPtr, std::vector<McpTool>>> started;
    while (failure.attempts < budget) {
      // The first attempt starts at once. The attempt count is raised after the wait, so here it
      // equals the number of the coming retry, as retry_wait expects.
      if (failure.attempts > 0) co_await clock->sleep(retry_wait(server, failure.attempts));
      ++failure.attempts;
      auto outcome = co_await connect_mcp_server(params, clock);
      if (outcome) {
        started = std::move(*outcome);
        break;
      }
      // Overwritten by each failed attempt, so the last reason is the one reported.
      failure.reason = std::move(outcome.error());
    }
    if (!started) {
      startup.failures.push_back(std::move(failure));
      continue;
    }
    // Validation has ruled out duplicate names, so this insertion always takes effect.
    startup.registry->servers.emplace(
        server.name,
        std::make_shared<McpServerEntry>(restart_state(server, params), std::move(started->first)));
    McpServerTools tools;
    tools.tools = filter_tools(std::move(started->second), server);
    tools.requires_approval = server.requires_approval.value_or(false);
    if (server.no_resume)
      tools.no_resume.insert(server.no_resume->begin(), server.no_resume->end());
    startup.server_tools.emplace(server.name, std::move(tools));
  }
  // Nothing above publishes events; the bus is handed over for those that follow start-up.
  startup.registry->bus = std::move(bus);
  co_return startup;
}

}  // namespace kavo::mcp
