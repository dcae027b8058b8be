#include "util/cancellation/timed_join.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavo::util {

asio::awaitable<bool> join_within(const JoinHandle& task,
                                  std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  if (task.finished()) co_return true;
  JoinHandle held = task;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (held.join() || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0 || held.finished();
}

}  // namespace kavo::util
