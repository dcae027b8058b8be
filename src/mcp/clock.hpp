// The waits of the MCP start-up retries and of restart back-offs go through this
// seam, and so does the moment a request gives up on its answer, so that tests
// can see the waits asked for without sleeping and time a request out when they
// choose instead of when a busy machine lets a timer run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "util/async/oneshot.hpp"

namespace kavo::mcp {

namespace asio = boost::asio;

class McpClock {
 public:
  virtual ~McpClock() = default;
  virtual asio::awaitable<void> sleep(std::chrono::seconds duration) = 0;

  // Asked once per request as it starts. A request times out at its own limit,
  // and also once the signal returned here is set; none: the limit alone.
  virtual std::shared_ptr<const util::OneShot> request_expiry() { return nullptr; }
};

// Waits on the runtime's steady timer.
[[nodiscard]] std::shared_ptr<McpClock> steady_mcp_clock();

}  // namespace kavo::mcp
