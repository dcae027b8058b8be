// The started MCP servers of a runtime: per server its live connection (which a
// restart replaces), its restart state and its restart count; and what the
// catalogue needs of each server's tools.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "events/bus.hpp"
#include "mcp/clock.hpp"
#include "mcp/connection.hpp"
#include "mcp/records.hpp"
#include "util/async/async_mutex.hpp"

namespace kavo::mcp {

// What the catalogue needs of one started server.
struct McpServerTools {
  std::vector<McpTool> tools;  // after the allow or deny filter, in the server's order
  bool requires_approval = false;
  std::set<std::string> no_resume;  // short tool names
};

// What a restart needs: how to connect again, the back-off and the budget.
struct McpRestartState {
  McpConnectionParams params;
  std::vector<std::uint64_t> backoff_secs;  // absent in the configuration: {1}
  std::uint32_t max_restarts = 0;           // at least 1
};

class McpServerEntry {
 public:
  McpServerEntry(std::optional<McpRestartState> restart, McpConnectionPtr connection)
      : restart(std::move(restart)), connection_(std::move(connection)) {}

  const std::optional<McpRestartState> restart;
  // Restarts done so far; only grows. Read and written under the slot's lock.
  std::atomic<std::uint32_t> restarts{0};

  // The connection calls go to: the slot is taken and released at once, so this
  // waits only while a restart or a shutdown holds it.
  [[nodiscard]] asio::awaitable<McpConnectionPtr> connection();

  // Holds the slot (for a restart or a shutdown) until the guard is dropped.
  [[nodiscard]] asio::awaitable<util::AsyncMutex::Guard> lock_slot();
  // The held slot's connection; only while holding the guard of lock_slot.
  McpConnectionPtr& connection_locked() { return connection_; }

 private:
  util::AsyncMutex slot_mutex_;
  McpConnectionPtr connection_;
};

using McpServerEntryPtr = std::shared_ptr<McpServerEntry>;

class McpRegistry {
 public:
  // One entry per started server; not changed after start-up.
  std::map<std::string, McpServerEntryPtr> servers;
  // The runtime's bus, for lifecycle events; none: nothing is recorded.
  events::EventBusPtr bus;
  // Restart back-offs wait through it.
  std::shared_ptr<McpClock> clock = steady_mcp_clock();

  // Set by the first shutdown; a restart that finds it fails its call.
  bool closing() const { return closing_.load(); }

  // Stops each server in turn (its slot held, so no restart runs meanwhile) with
  // the grace, then records one McpServerDisconnected "shutdown" per server. A
  // second call does nothing.
  asio::awaitable<void> shutdown(Duration grace);

 private:
  std::atomic<bool> closing_{false};
};

using McpRegistryPtr = std::shared_ptr<McpRegistry>;

}  // namespace kavo::mcp
