// Kept apart from the class: the awaitable operators and timers are slow to
// compile.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

#include "python/subscription_class.hpp"

namespace kavo::python {

asio::awaitable<std::optional<events::SharedEvent>> receive_event(
    std::shared_ptr<Receiver> receiver,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The guard outlives the co_await in the return statement, so the lock stays held until recv has
  // finished.
  if (!deadline) {
    auto guard = co_await receiver->lock.lock();
    co_return co_await receiver->subscription.recv();
  }
  // Trying first keeps an overdue deadline from beating a lock that is free.
  auto guard = receiver->lock.try_lock();
  if (!guard.owns_lock()) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    // Whichever wait ends first cancels the other; index 0 is the lock, index 1 the timer.
    auto first = co_await (receiver->lock.lock() || timer.async_wait(asio::use_awaitable));
    if (first.index() != 0) co_return std::nullopt;  // the lock stayed held until the deadline
    guard = std::move(std::get<0>(first));
  }
  // Time spent on the lock counts: with 100 ms allowed and 30 ms spent waiting, about 70 ms remain
  // here.
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left < left.zero()) left = left.zero();
  auto received = co_await receiver->subscription.recv_for(left);
  if (!received) co_return std::nullopt;
  co_return std::move(*received);
}

}  // namespace kavo::python
