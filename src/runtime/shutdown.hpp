// Stopping what a runtime runs beyond its pipelines: the connector and output
// tasks, then the MCP servers. Nothing here reports an error: a plugin that
// will not stop, a server that has to be killed and an event that cannot be
// stored are passed over and the next item is stopped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <vector>

#include "connectors/plugin.hpp"
#include "runtime/runtime.hpp"

namespace kavo::runtime {

inline constexpr std::chrono::steady_clock::duration kPluginJoinLimit = std::chrono::seconds(5);
inline constexpr std::chrono::steady_clock::duration kPluginStopMoment =
    std::chrono::milliseconds(250);
inline constexpr std::chrono::steady_clock::duration kMcpShutdownGrace =
    std::chrono::milliseconds(250);

// Cancels each handle in list order, giving its task `kPluginStopMoment` to
// end before the next is cancelled; then waits for the tasks still running,
// all within `join_limit` of the first cancel. A task still running at the
// limit is left running, detached.
[[nodiscard]] boost::asio::awaitable<void> stop_plugins(
    std::vector<connectors::PluginHandle> handles, std::chrono::steady_clock::duration join_limit);

// Moves the runtime's handle list out (leaving it empty) and stops it.
[[nodiscard]] boost::asio::awaitable<void> shutdown_plugins(
    const Runtime& runtime, std::chrono::steady_clock::duration join_limit = kPluginJoinLimit);

// Stops each server of the runtime's MCP registry with the grace, then records
// one McpServerDisconnected "shutdown" per server; nothing without a registry.
[[nodiscard]] boost::asio::awaitable<void> shutdown_mcp_servers(
    const Runtime& runtime, std::chrono::steady_clock::duration grace = kMcpShutdownGrace);

}  // namespace kavo::runtime
