#include "util/cancellation/timed_join.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavo::util {

namespace {
constexpr int kTurnsBeforeTimer = 2;
}

asio::awaitable<bool> join_within(const JoinHandle& task,
                                  std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  if (task.finished()) co_return true;
  JoinHandle held = task;
  auto executor = co_await asio::this_coro::executor;
  // A task just asked to stop usually ends within a turn or two of the
  // executor; look for that before arming a timer and a race, which shutdown
  // would otherwise pay for once per plugin (several times the cost of the join).
  for (int turn = 0; turn < kTurnsBeforeTimer; ++turn) {
    co_await asio::post(executor, asio::use_awaitable);
    if (held.finished()) co_return true;
  }
  asio::steady_timer timer(executor, limit);
  auto outcome = co_await (held.join() || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0 || held.finished();
}

}  // namespace kavo::util
