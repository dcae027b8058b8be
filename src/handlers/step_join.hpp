// Step tasks as cancellable tasks with join handles: spawned at once, joined
// one after the other in spawn order, and cancelled and awaited for a bounded
// time when a run is aborted.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "runtime/step_result.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::handlers {

using StepOutcome = std::expected<runtime::StepResult, std::string>;

class StepTaskHandle {
 public:
  // Starts `task` on `executor` at once.
  static StepTaskHandle spawn(boost::asio::any_io_executor executor,
                              boost::asio::awaitable<StepOutcome> task);

  // The task's outcome; an exception that escaped it is "step task panicked: {}".
  [[nodiscard]] boost::asio::awaitable<StepOutcome> join();
  // Asks the task to stop at its next suspension point.
  void cancel();
  // True when the task ended within `timeout`.
  [[nodiscard]] boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  struct State {
    util::OneShot done;
    std::optional<StepOutcome> outcome;
    boost::asio::cancellation_signal signal;  // used on the task's executor only
    boost::asio::any_io_executor executor;
  };
  std::shared_ptr<State> state_;
};

// Cancels every handle and awaits them, all within `budget` in total; tasks still
// running after it are left to end on their own and their results are dropped.
boost::asio::awaitable<void> cancel_and_await(std::vector<StepTaskHandle>& handles,
                                              std::chrono::steady_clock::duration budget);

}  // namespace kavo::handlers
