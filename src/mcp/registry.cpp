#include "mcp/registry.hpp"

#include "mcp/lifecycle.hpp"

namespace kavo::mcp {

asio::awaitable<McpConnectionPtr> McpServerEntry::connection() {
  auto guard = slot_mutex_.try_lock();
  if (!guard.owns_lock()) guard = co_await slot_mutex_.lock();
  co_return connection_;
}

asio::awaitable<util::AsyncMutex::Guard> McpServerEntry::lock_slot() {
  co_return co_await slot_mutex_.lock();
}

asio::awaitable<void> McpRegistry::shutdown(Duration grace) {
  if (closing_.exchange(true)) co_return;
  // All servers are stopped before the first event, so a slow store does not
  // delay the stopping of processes.
  for (const auto& [name, entry] : servers) {
    auto guard = co_await entry->lock_slot();
    if (auto connection = entry->connection_locked()) co_await connection->shutdown(grace);
  }
  for (const auto& [name, entry] : servers)
    co_await publish_mcp_server_disconnected(*this, name, "shutdown");
}

}  // namespace kavo::mcp
