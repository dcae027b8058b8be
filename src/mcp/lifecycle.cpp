/*
 * Turns changes in MCP server state into events on one stream. The single-event publisher does the
 * appending, and the other functions build a connected or disconnected payload and await it, so
 * events go out one at a time in loop order.
 */
#include "mcp/lifecycle.hpp"

#include "engine/tools/catalog.hpp"
#include "events/event.hpp"
#include "mcp/registry.hpp"
#include "mcp/startup.hpp"

namespace kavo::mcp {

asio::awaitable<void> publish_mcp_lifecycle_event(events::EventBusPtr bus, events::EventKind kind) {
  if (!bus) co_return;
  (void)co_await bus->publish(
      events::Event::create(kLifecycleStream, std::move(kind), kLifecycleSource));
}

asio::awaitable<void> publish_mcp_server_disconnected(const McpRegistry& registry,
                                                      std::string server, std::string reason) {
  co_await publish_mcp_lifecycle_event(
      registry.bus, events::McpServerDisconnected{std::move(server), std::move(reason)});
}

asio::awaitable<void> publish_mcp_startup_failures(events::EventBusPtr bus,
                                                   const std::vector<McpStartFailure>& failures) {
  // The list is held by reference across each suspension, so the caller must keep it alive until
  // this coroutine finishes.
  for (const auto& failure : failures) {
    co_await publish_mcp_lifecycle_event(
        bus, events::McpServerDisconnected{failure.server, failure.reason});
  }
}

asio::awaitable<void> publish_mcp_connected(events::EventBusPtr bus, const McpRegistry& registry,
                                            const engine::tools::ToolCatalog& catalog) {
  for (const auto& [server, entry] : registry.servers) {
    std::uint64_t count = 0;
    // Counts by scanning the catalogue once per server; a server whose tools were all filtered out
    // is still announced, with count 0.
    for (const auto& [id, tool] : catalog.mcp())
      if (tool.server == server) ++count;
    co_await publish_mcp_lifecycle_event(bus, events::McpServerConnected{server, count});
  }
}

}  // namespace kavo::mcp
