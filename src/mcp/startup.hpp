// Starting the project's MCP servers: the list is checked as a whole first, then
// each server is started in turn (spawn, handshake, tools/list), retried a
// bounded number of times, and its tools filtered through its allow or deny list.
// A server that cannot be started is reported, not fatal; a configuration error
// ends the start-up before any process is spawned.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/project_config.hpp"
#include "events/bus.hpp"
#include "mcp/clock.hpp"
#include "mcp/connection.hpp"
#include "mcp/registry.hpp"

namespace kavo::mcp {

// A server that did not start: the reason is its last attempt's.
struct McpStartFailure {
  std::string server;
  std::string reason;
  std::size_t attempts = 0;
};

struct McpStartup {
  // The servers that failed to start, in list order.
  std::vector<McpStartFailure> failures;
  std::map<std::string, McpServerTools> server_tools;
  McpRegistryPtr registry;
};

// Grace given to a server whose tools/list failed, and by runtime shutdown.
inline constexpr auto kMcpStopGrace = std::chrono::milliseconds(250);

// The connection parameters of one entry; a relative cwd is taken under the root.
[[nodiscard]] McpConnectionParams mcp_connection_params(const config::McpServerConfig& server,
                                                        const std::filesystem::path& project_root);

// One start attempt: the connection with its listed tools, or the reason text
// ("init_timeout", "spawn_failed: {}", "init_failed: {}", "tools_list_failed: {}").
[[nodiscard]] asio::awaitable<
    std::expected<std::pair<McpConnectionPtr, std::vector<McpTool>>, std::string>>
connect_mcp_server(McpConnectionParams params, std::shared_ptr<McpClock> clock);

// Starts every server; the configuration error text when the list is invalid.
[[nodiscard]] asio::awaitable<std::expected<McpStartup, std::string>> start_mcp_servers(
    const std::vector<config::McpServerConfig>& servers, std::filesystem::path project_root,
    events::EventBusPtr bus, std::shared_ptr<McpClock> clock = steady_mcp_clock());

}  // namespace kavo::mcp
