/*
 * Keeps one flag under the wait list's mutex. set() flips it once and wakes the waiters, and each
 * wait tests the flag under that same mutex, so a set() between test and suspension is not missed.
 */
#include "util/async/oneshot.hpp"

namespace kavo::util {

void OneShot::set() {
  {
    std::lock_guard lock(waiters_.mutex());
    if (set_) return;
    set_ = true;
    waiters_.wake_all_locked();
  }
  // Outside the lock: a callback may look at this signal.
  source_.request_stop();
}

bool OneShot::is_set() const {
  std::lock_guard lock(waiters_.mutex());
  return set_;
}

asio::awaitable<void> OneShot::wait() const {
  co_await waiters_.wait([this] { return set_; });
}

asio::awaitable<bool> OneShot::wait_for(std::chrono::steady_clock::duration timeout) const {
  // The second look counts a signal set just as the timer won.
  co_return co_await waiters_.wait_for([this] { return set_; }, timeout) || is_set();
}

bool OneShot::wait_blocking_for(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(waiters_.mutex());
  return waiters_.wait_blocking_until(
      lock, [this] { return set_; }, std::chrono::steady_clock::now() + timeout);
}

}  // namespace kavo::util
