// The waits of the MCP start-up retries and of restart back-offs go through this
// seam, so that tests can see the waits asked for without sleeping.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace kavo::mcp {

namespace asio = boost::asio;

class McpClock {
 public:
  virtual ~McpClock() = default;
  virtual asio::awaitable<void> sleep(std::chrono::seconds duration) = 0;
};

// Waits on the runtime's steady timer.
[[nodiscard]] std::shared_ptr<McpClock> steady_mcp_clock();

}  // namespace kavo::mcp
