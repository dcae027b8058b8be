// Calling an MCP tool for the action executor, with a reactive restart of a
// server that crashed or stopped answering.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/registry.hpp"

namespace kavo::mcp {

// Grace given to a crashed server before it is started again.
inline constexpr auto kRestartStopGrace = std::chrono::milliseconds(100);

// The outcome as the executor shows it: the observation text, or the failure text.
using McpToolOutcome = std::expected<std::string, std::string>;

// Calls `tool` on `server` for the catalogue id `called_name`. A call that failed
// because the server crashed (Io, Closed, Timeout) restarts the server when it has
// a restart policy; the call is repeated on the new connection only when it failed
// with Io, since the server never read that frame. A call that timed out or lost
// its server after its frame went out may already have had its effect, so it ends
// with the crash error instead.
[[nodiscard]] asio::awaitable<McpToolOutcome> call_mcp_tool(std::string called_name,
                                                            std::string server, std::string tool,
                                                            McpRegistryPtr registry,
                                                            std::string arguments);

// Restarts `server` after a crash met on `failed`: the connection to call again
// (a fresh one, or the one another call installed meanwhile), or the error the
// call ends with.
[[nodiscard]] asio::awaitable<std::expected<McpConnectionPtr, McpError>> restart_mcp_server(
    const McpRegistry& registry, std::string server, McpServerEntry& entry, McpConnectionPtr failed,
    std::string crash_text);

// The content parts as one text: a text part's text, any other part's compact
// JSON, joined by line feeds; "(no content)" when there is none.
[[nodiscard]] std::string flatten_mcp_content(const std::vector<nlohmann::json>& content);

}  // namespace kavo::mcp
