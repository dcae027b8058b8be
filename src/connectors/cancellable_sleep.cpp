/*
 * Races a steady timer against the shutdown token in one coroutine, and yields true only when the
 * timer won and the token is still uncancelled.
 */
#include "connectors/cancellable_sleep.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavo::connectors {

namespace asio = boost::asio;

asio::awaitable<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration duration,
                                             const util::CancellationToken& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  if (shutdown.is_cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto outcome = co_await (timer.async_wait(asio::use_awaitable) || shutdown.wait());
  // Index 0 means the timer finished first; the second test turns a cancel that arrived together
  // with the expiry into false.
  co_return outcome.index() == 0 && !shutdown.is_cancelled();
}

}  // namespace kavo::connectors
