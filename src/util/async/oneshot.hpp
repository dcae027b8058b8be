// A signal that is set once and stays set; any number of coroutines and
// threads may wait for it. Used for stop requests and for "this task ended".
#pragma once

#include <chrono>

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

 private:
  detail::WaitList waiters_;
  bool set_ = false;
};

}  // namespace kavo::util
