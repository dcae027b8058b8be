// A signal that is set once and stays set; any number of coroutines and
// threads may wait for it. Used for stop requests and for "this task ended".
#pragma once

#include <chrono>
#include <stop_token>

#include "util/async/wait_list.hpp"

namespace kavo::util {

class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Sets the signal and wakes every waiter; later calls change nothing.
  void set();
  bool is_set() const;

  // Returns once the signal is set (at once when it already is).
  asio::awaitable<void> wait() const;

  // True when the signal was set before `timeout` passed.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout) const;

  // Blocks the calling thread; never call it from a runtime worker.
  bool wait_blocking_for(std::chrono::steady_clock::duration timeout) const;

  // Stopped once the signal is set. A std::stop_callback on it runs inside
  // set(), on the setting thread, before set() returns (or at once when the
  // signal is set already): for what must be done by the time the setter
  // goes on, which a woken coroutine cannot promise. Callbacks must be quick
  // and must not wait for the runtime.
  std::stop_token token() const { return source_.get_token(); }

 private:
  detail::WaitList waiters_;
  bool set_ = false;
  std::stop_source source_;
};

}  // namespace kavo::util
