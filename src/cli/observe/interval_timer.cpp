/*
 * Hands out ticks against a stored deadline. Only poll moves it, by one period per tick taken;
 * wait_ready just sleeps until it, and tick alternates the two until poll succeeds.
 */
#include "cli/observe/interval_timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavo::cli::observe {

struct IntervalTimer::Timer {
  explicit Timer(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
  boost::asio::steady_timer timer;
};

IntervalTimer::IntervalTimer(boost::asio::any_io_executor executor, Clock::duration period)
    : timer_(std::make_unique<Timer>(std::move(executor))),
      deadline_(Clock::now()),
      period_(period) {}

IntervalTimer::~IntervalTimer() = default;

bool IntervalTimer::poll() {
  // With a 2 s period and a first call 5 s after construction, the deadlines at 0, 2 and 4 s have
  // passed: three calls return true, the fourth false.
  if (Clock::now() < deadline_) return false;
  // From the missed deadline, not from now: late ticks come one after another.
  deadline_ += period_;
  return true;
}

boost::asio::awaitable<void> IntervalTimer::wait_ready() {
  if (Clock::now() >= deadline_) co_return;
  timer_->timer.expires_at(deadline_);
  // as_tuple hands a wait error back as a value instead of throwing, so a return does not prove
  // that a tick is due.
  auto [error] =
      co_await timer_->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)error;
}

boost::asio::awaitable<void> IntervalTimer::tick() {
  while (!poll()) co_await wait_ready();
}

}  // namespace kavo::cli::observe
