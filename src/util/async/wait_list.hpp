// The waiting core shared by the bounded queue and the one-shot signal: a
// mutex that guards the owner's state together with the list of coroutines and
// threads waiting for that state to change.
//
// A woken coroutine resumes through its own executor and checks whether it was
// cancelled before it returns to its caller. The caller then takes what it
// waited for without suspending again, so a wait that loses a race against a
// timer never takes anything.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kavo {
namespace asio = boost::asio;
}

namespace kavo::util::detail {

class WaitList {
 public:
  WaitList();
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Guards the owner's state and the waiters.
  std::mutex& mutex() const;

  // Wakes every waiting coroutine and thread; the caller holds mutex().
  void wake_all_locked();

  // Suspends until `ready` holds (it is evaluated with mutex() held) or a wake
  // comes. Always suspends at least once, so the caller resumes from its
  // executor. Throws boost::system::system_error (operation_aborted) when the
  // awaiting coroutine is cancelled, also when a wake had already arrived.
  asio::awaitable<void> wait(std::function<bool()> ready) const;

  // As wait(), raced against a timer; false when the timer came first. Takes
  // nothing either way, so it is safe on any executor.
  asio::awaitable<bool> wait_for(std::function<bool()> ready,
                                 std::chrono::steady_clock::duration timeout) const;

  // Blocks the calling thread (never a runtime worker) until `ready` holds or
  // the deadline passes; `lock` holds mutex(). Returns ready().
  bool wait_blocking_until(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                           std::chrono::steady_clock::time_point deadline) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavo::util::detail
