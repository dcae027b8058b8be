// MCP server lifecycle events: on the stream "system", source "mcp", without
// correlation id. Publication is best effort: a failed append is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

#include "events/bus.hpp"
#include "events/event_kind.hpp"

namespace kavo::engine::tools {
class ToolCatalog;
}

namespace kavo::mcp {

namespace asio = boost::asio;

class McpRegistry;
struct McpStartFailure;

inline constexpr const char* kLifecycleStream = "system";
inline constexpr const char* kLifecycleSource = "mcp";

// Publishes one lifecycle event; nothing when there is no bus.
asio::awaitable<void> publish_mcp_lifecycle_event(events::EventBusPtr bus, events::EventKind kind);

// McpServerDisconnected {server, reason} through the registry's bus, if it has one.
asio::awaitable<void> publish_mcp_server_disconnected(const McpRegistry& registry,
                                                      std::string server, std::string reason);

// One McpServerDisconnected {server, reason} per start-up failure, in order.
asio::awaitable<void> publish_mcp_startup_failures(events::EventBusPtr bus,
                                                   const std::vector<McpStartFailure>& failures);

// One McpServerConnected per server of the registry, with the number of that
// server's entries in the finished catalogue.
asio::awaitable<void> publish_mcp_connected(events::EventBusPtr bus, const McpRegistry& registry,
                                            const engine::tools::ToolCatalog& catalog);

}  // namespace kavo::mcp
