// Helpers for the async tests: a gate that threads wait on, and a deadline
// that turns a hang into a failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace kavo::util::testing {

namespace asio = boost::asio;

// Threads wait until the gate opens; open() is idempotent.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Counts the arrival, then waits; false if the gate stayed shut until the deadline.
  bool arrive_and_wait(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, limit, [&] { return open_; });
  }
  bool wait_for_arrivals(int count, std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_ >= count; });
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// Runs `body`, failing with an exception instead of hanging past `limit`.
template <typename T>
asio::awaitable<T> within(std::chrono::steady_clock::duration limit, asio::awaitable<T> body) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(body) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) throw std::runtime_error("timed out");
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(outcome));
}

}  // namespace kavo::util::testing
