// A periodic tick: the first is due at once, then one per period. Ticks that
// fell due while nobody waited are handed out one after the other. Waiting
// for a tick takes nothing, so a wait that loses a race loses no tick.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace kavo::cli::observe {

class IntervalTimer {
 public:
  using Clock = std::chrono::steady_clock;

  IntervalTimer(boost::asio::any_io_executor executor, Clock::duration period);
  ~IntervalTimer();
  IntervalTimer(const IntervalTimer&) = delete;
  IntervalTimer& operator=(const IntervalTimer&) = delete;

  // Takes the tick that is due, if one is.
  [[nodiscard]] bool poll();
  // Returns once a tick is due; takes nothing.
  [[nodiscard]] boost::asio::awaitable<void> wait_ready();
  // Waits for the next tick and takes it.
  [[nodiscard]] boost::asio::awaitable<void> tick();

 private:
  struct Timer;
  std::unique_ptr<Timer> timer_;
  Clock::time_point deadline_;
  Clock::duration period_;
};

}  // namespace kavo::cli::observe
