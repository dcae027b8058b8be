// co_await blocking(fn): runs fn on the blocking pool of the awaiting
// coroutine's runtime and resumes the coroutine on its own executor with fn's
// result (move-only results and void work too; an exception fn throws is
// rethrown in the coroutine).
//
// The job owns fn and everything fn captured. If the awaiting coroutine is
// cancelled (it lost a race against a timer, say) after the hand-off, it
// resumes at once with operation_aborted, and fn still runs to its end on the
// pool with all its effects; only its result is dropped. An append whose
// caller went away therefore still stores its event.
//
// When the pool has no thread for the job (none could be started, the limit on
// processes counts threads, and none is live) fn never runs and the coroutine
// resumes with std::system_error "cannot start a thread for blocking work: …".
//
// blocking_on(serial, fn) does the same through a SerialExecutor, so that the
// jobs of one serialiser run one at a time in the order they were awaited;
// those are never refused (they run on the awaiting thread then).
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/async/blocking_pool.hpp"
#include "util/async/wait_list.hpp"

namespace boost::asio {
class execution_context;
}

namespace kavo::util {

// The blocking pool that belongs to an execution context (an io_context): made
// on first use, shut down (queued jobs run, threads joined) when the context
// is destroyed. The context's end also waits for the jobs its coroutines
// handed to a serialiser that another context's pool is working off.
BlockingPool& blocking_pool_of(asio::execution_context& context);

namespace detail {

// Hands `job` to the pool of the awaiting coroutine's context (through
// `serial` when given) and resumes once it has run. Throws operation_aborted
// when the coroutine is cancelled first.
// `first` queues it ahead of the serialiser's jobs not yet begun.
asio::awaitable<void> run_blocking(SerialExecutor* serial, BlockingJob job, bool first = false);

template <typename R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};

template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> blocking_through(SerialExecutor* serial, F fn,
                                                           bool first = false) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "a blocking job returns a value, not a reference");
  auto outcome = std::make_shared<BlockingOutcome<R>>();
  co_await run_blocking(
      serial,
      [outcome, fn = std::move(fn)]() mutable {
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
          } else {
            outcome->value.emplace(fn());
          }
        } catch (...) {
          outcome->error = std::current_exception();
        }
      },
      first);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace detail

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  return detail::blocking_through(nullptr, std::move(fn));
}

// `serial` must stay alive until the call has been handed off; the queued job
// itself keeps the serialiser's queue alive.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> blocking_on(SerialExecutor& serial, F fn) {
  return detail::blocking_through(&serial, std::move(fn));
}

// The same, ahead of the serialiser's jobs not yet begun.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> blocking_on_first(SerialExecutor& serial, F fn) {
  return detail::blocking_through(&serial, std::move(fn), true);
}

}  // namespace kavo::util
