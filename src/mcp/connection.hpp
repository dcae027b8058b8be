// One live connection to one MCP server process: started with a controlled
// environment, initialised over a JSON-RPC transport on its standard streams,
// asked for its tools, called, and stopped.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mcp/clock.hpp"
#include "mcp/mcp_error.hpp"
#include "mcp/records.hpp"
#include "plugin/transport.hpp"
#include "util/async/async_mutex.hpp"
#include "util/process/child_process.hpp"

namespace kavo::mcp {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

inline constexpr const char* kMcpProtocolVersion = "2024-11-05";
inline constexpr const char* kMcpClientName = "kavo-core";
inline constexpr const char* kMcpClientVersion = "0.9.0";

struct McpConnectionParams {
  std::string name;
  std::vector<std::string> command;  // program, then its arguments
  // The child's whole environment; PATH is added from this process when absent.
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;  // absent: this process's directory
  Duration init_timeout = std::chrono::seconds(10);
  Duration call_timeout = std::chrono::seconds(60);
};

// The child's environment: `env`, plus this process's PATH (when valid UTF-8)
// unless `env` has a key spelled exactly "PATH", whatever its value.
[[nodiscard]] std::map<std::string, std::string> child_environment(
    const std::map<std::string, std::string>& env);

class McpConnection {
 public:
  // Starts the server and performs the handshake: initialize (deadline
  // init_timeout), then notifications/initialized. On any failure after the
  // start the process is killed before the error is yielded. Every request of
  // the connection asks `clock` whether it may time out before its limit.
  [[nodiscard]] static asio::awaitable<std::expected<std::shared_ptr<McpConnection>, McpError>>
  connect(McpConnectionParams params, std::shared_ptr<McpClock> clock = steady_mcp_clock());

  // Dropping a connection aborts its reader, closes the server's input and kills
  // a process that still runs.
  ~McpConnection();
  McpConnection(const McpConnection&) = delete;
  McpConnection& operator=(const McpConnection&) = delete;

  [[nodiscard]] asio::awaitable<std::expected<std::vector<McpTool>, McpError>> list_tools();

  // `tool` is the server's own name of the tool.
  [[nodiscard]] asio::awaitable<std::expected<McpCallResult, McpError>> call_tool(
      std::string tool, nlohmann::json arguments);

  // Closes the server's input, waits up to `grace` for it to exit, then kills it
  // and waits for that. Later calls return at once; requests fail through the
  // transport once the server is gone. Never fails.
  asio::awaitable<void> shutdown(Duration grace);

  const std::string& name() const { return name_; }
  // The server's process id as started.
  pid_t pid() const { return pid_; }

 private:
  McpConnection(std::string name, Duration call_timeout, std::shared_ptr<McpClock> clock,
                util::ChildProcess child, std::unique_ptr<plugin::JsonRpcTransport> transport);

  // One request under `limit`, or until the clock's expiry for it is set.
  asio::awaitable<plugin::JsonRpcTransport::Outcome> request(std::string method,
                                                             std::optional<nlohmann::json> params,
                                                             Duration limit);

  std::string name_;
  Duration call_timeout_;
  std::shared_ptr<McpClock> clock_;
  pid_t pid_;
  std::unique_ptr<plugin::JsonRpcTransport> transport_;
  util::AsyncMutex child_mutex_;
  // Present from connect until shutdown takes it; dropping it kills the process.
  std::optional<util::ChildProcess> child_;
};

using McpConnectionPtr = std::shared_ptr<McpConnection>;

}  // namespace kavo::mcp
