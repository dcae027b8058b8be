/*
 * Runs coroutine bodies to completion on an io_context, driven either by the calling thread or by
 * a set of workers. Both run_until_done forms hand the body to co_spawn, whose completion callback
 * records the exception and a done flag that the caller waits for before rethrowing. spawn() does
 * not wait: its callback fills a state shared with the JoinHandle, which join() awaits.
 */
#include "util/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "util/thread/thread_start.hpp"

namespace kavo::util {

CurrentThreadRuntime::CurrentThreadRuntime() : context_(std::make_unique<asio::io_context>(1)) {}

CurrentThreadRuntime::~CurrentThreadRuntime() = default;

asio::io_context& CurrentThreadRuntime::context() {
  return *context_;
}

asio::any_io_executor CurrentThreadRuntime::executor() {
  return context_->get_executor();
}

void CurrentThreadRuntime::run_until_done(asio::awaitable<void> body) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(*context_, std::move(body), [&](std::exception_ptr error) {
    failure = error;
    done = true;
  });
  while (!done) {
    // A context that ran out of work stays stopped, and run_one() then returns at once without
    // running anything until restart().
    if (context_->stopped()) context_->restart();
    context_->run_one();
  }
  if (failure) std::rethrow_exception(failure);
}

// Counts as outstanding work, so run() does not return in idle workers.
struct MultiThreadRuntime::WorkGuard {
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

MultiThreadRuntime::MultiThreadRuntime(std::size_t workers)
    : context_(std::make_unique<asio::io_context>()),
      work_guard_(std::make_unique<WorkGuard>(WorkGuard{asio::make_work_guard(*context_)})) {
  // hardware_concurrency() may return 0 when the count is unknown; the maximum then gives one
  // worker.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  std::error_code refused;
  for (std::size_t i = 0; i < workers; ++i) {
    auto worker = start_thread([context = context_.get()] { context->run(); });
    if (!worker) {
      refused = worker.error();
      break;
    }
    workers_.push_back(std::move(*worker));
  }
  // Fewer workers than asked for (a limit on processes) run the same work,
  // only with less of it at once; none runs nothing.
  if (workers_.empty()) {
    // The destructor does not run when the constructor throws, so the shutdown happens here; there
    // are no threads to join.
    work_guard_.reset();
    context_->stop();
    throw std::system_error(refused, "cannot start a worker thread of the async runtime");
  }
}

std::expected<std::unique_ptr<MultiThreadRuntime>, std::string> MultiThreadRuntime::make(
    std::size_t workers) {
  try {
    return std::make_unique<MultiThreadRuntime>(workers);
  } catch (const std::exception& error) {
    return std::unexpected(std::string("failed to create async runtime: ") + error.what());
  }
}

MultiThreadRuntime::~MultiThreadRuntime() {
  work_guard_.reset();
  context_->stop();
  // Workers use the context until run() returns, and destroying a joinable std::thread terminates
  // the process.
  for (auto& worker : workers_) worker.join();
}

asio::io_context& MultiThreadRuntime::context() {
  return *context_;
}

asio::any_io_executor MultiThreadRuntime::executor() {
  return context_->get_executor();
}

asio::any_io_executor MultiThreadRuntime::make_strand() {
  return asio::make_strand(*context_);
}

void MultiThreadRuntime::run_until_done(asio::awaitable<void> body) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(make_strand(), std::move(body), [&](std::exception_ptr error) {
    std::lock_guard lock(mutex);
    failure = error;
    done = true;
    // Notified with the mutex held: the waiting caller cannot return and destroy these locals
    // before this call is done.
    finished.notify_one();
  });
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

struct JoinHandle::State {
  OneShot ended;
  std::exception_ptr failure;
};

JoinHandle::JoinHandle() : state_(std::make_shared<State>()) {}

asio::awaitable<void> JoinHandle::join() const {
  // Once started, the coroutine owns a share of the state, so the handle may go away while it is
  // suspended.
  auto state = state_;
  co_await state->ended.wait();
}

bool JoinHandle::finished() const {
  return state_->ended.is_set();
}

std::exception_ptr JoinHandle::failure() const {
  return state_->ended.is_set() ? state_->failure : nullptr;
}

JoinHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
  JoinHandle handle;
  asio::co_spawn(asio::make_strand(std::move(executor)), std::move(task),
                 [state = handle.state_](std::exception_ptr error) {
                   // Stored before set(), whose mutex publishes it: failure() reads the field only
                   // after is_set() returned true.
                   state->failure = error;
                   state->ended.set();
                 });
  return handle;
}

}  // namespace kavo::util
