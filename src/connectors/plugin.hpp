// What the runtime needs of inbound connectors and outbound sinks: starting
// one, and the handle its long-running work leaves behind for shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connectors/connector_error.hpp"
#include "connectors/publish.hpp"
#include "events/bus.hpp"
#include "util/async/runtime.hpp"
#include "util/cancellation/cancellation_token.hpp"

namespace kavo::connectors {

namespace asio = boost::asio;

class CursorStore;

// What every started connector and output receives (one copy each). Every
// maker states whether its process runs a router: nothing guesses it.
struct PluginStartContext {
  PluginStartContext(std::filesystem::path root, events::EventBusPtr event_bus,
                     std::shared_ptr<CursorStore> cursors, RouterInProcess router_in_process)
      : project_root(std::move(root)),
        bus(std::move(event_bus)),
        cursor_store(std::move(cursors)),
        router(router_in_process) {}

  std::filesystem::path project_root;
  events::EventBusPtr bus;
  std::shared_ptr<CursorStore> cursor_store;
  RouterInProcess router;
};

// A started plugin. Cancelling `cancel` asks its tasks to stop (and cancels
// every token derived from it); `task` ends on its own after that.
struct PluginHandle {
  std::string name;
  std::string plugin_type;
  util::CancellationToken cancel;
  util::JoinHandle task;
  // Said once on standard error by the runtime after the start: a plugin
  // that started but cannot work yet (a listener waiting for its address).
  std::optional<std::string> notice = std::nullopt;
};

// The runtime's running plugins: the async build appends, shutdown empties.
struct PluginHandleList {
  std::mutex mutex;
  std::vector<PluginHandle> handles;
};

// `start` runs on the caller's executor and starts the plugin's long-running
// work. The instance is dropped once `start` returns: the started tasks must
// own what they use (move it out of the instance).
class InboundConnector {
 public:
  virtual ~InboundConnector() = default;
  [[nodiscard]] virtual asio::awaitable<std::expected<PluginHandle, ConnectorError>> start(
      std::string name, PluginStartContext context) = 0;
};

class OutboundSink {
 public:
  virtual ~OutboundSink() = default;
  [[nodiscard]] virtual asio::awaitable<std::expected<PluginHandle, ConnectorError>> start(
      std::string name, PluginStartContext context) = 0;
};

}  // namespace kavo::connectors
