/*
 * Implements McpClock's sleep with a timer on the awaiting coroutine's own executor.
 * request_expiry is not overridden, so requests end by their limit alone.
 */
#include "mcp/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavo::mcp {
namespace {

class SteadyClock final : public McpClock {
 public:
  asio::awaitable<void> sleep(std::chrono::seconds duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<McpClock> steady_mcp_clock() {
  return std::make_shared<SteadyClock>();
}

}  // namespace kavo::mcp
