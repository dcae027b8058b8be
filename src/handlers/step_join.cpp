/*
 * Runs a step as a coroutine whose outcome lands in a state shared by its handle and its
 * completion handler, so the state outlives a dropped handle. The handler stores the outcome and
 * then sets `done`, which joins and timed waits both await. An aborted run cancels its handles
 * together, then waits on them in turn.
 */
#include "handlers/step_join.hpp"

#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace kavo::handlers {

namespace asio = boost::asio;

StepTaskHandle StepTaskHandle::spawn(asio::any_io_executor executor,
                                     asio::awaitable<StepOutcome> task) {
  StepTaskHandle handle;
  handle.state_ = std::make_shared<State>();
  auto state = handle.state_;
  state->executor = executor;
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(
                     state->signal.slot(), [state](std::exception_ptr error, StepOutcome outcome) {
                       if (error) {
                         std::string what = "unknown failure";
                         try {
                           std::rethrow_exception(error);
                         } catch (const std::exception& e) {
                           what = e.what();
                         } catch (...) {
                         }
                         state->outcome = std::unexpected("step task panicked: " + what);
                       } else {
                         state->outcome = std::move(outcome);
                       }
                       // Set last, because join() dereferences the outcome as soon as this wakes
                       // it.
                       state->done.set();
                     }));
  return handle;
}

asio::awaitable<StepOutcome> StepTaskHandle::join() {
  co_await state_->done.wait();
  // Moves the outcome out, so a handle is to be joined only once.
  co_return std::move(*state_->outcome);
}

void StepTaskHandle::cancel() {
  if (state_->done.is_set()) return;
  asio::post(state_->executor, [state = state_] {
    // Checked again here, since the task may have ended between the post and this call.
    if (!state->done.is_set()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<bool> StepTaskHandle::wait_for(std::chrono::steady_clock::duration timeout) {
  co_return co_await state_->done.wait_for(timeout);
}

asio::awaitable<void> cancel_and_await(std::vector<StepTaskHandle>& handles,
                                       std::chrono::steady_clock::duration budget) {
  for (auto& handle : handles) handle.cancel();
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (auto& handle : handles) {
    // One deadline covers the whole list: with a budget of 5 s, a first wait of 3 s leaves 2 s for
    // the rest.
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    (void)co_await handle.wait_for(left);
  }
}

}  // namespace kavo::handlers
