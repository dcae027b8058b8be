// Extra tools the server lists after the exposed pipelines and dispatches
// before any pipeline is looked up (the run-observability tools). Shared by
// every request task, so each operation may run from several tasks at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_server/wire.hpp"

namespace kavo::mcp_server {

class McpToolExtension {
 public:
  virtual ~McpToolExtension() = default;

  // Descriptors (`name`, `description`, `inputSchema`) of the extra tools.
  [[nodiscard]] virtual std::vector<nlohmann::json> tools() const = 0;
  // True when this extension serves the tool.
  [[nodiscard]] virtual bool handles(std::string_view name) const = 0;
  // The complete `tools/call` result, or the JSON-RPC error to answer with.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<nlohmann::json, RpcError>> call(
      std::string name, nlohmann::json arguments) = 0;
  // Records a run started by this server process.
  virtual void note_session_run(std::string stream_id) = 0;
};

using McpToolExtensionPtr = std::shared_ptr<McpToolExtension>;

}  // namespace kavo::mcp_server
