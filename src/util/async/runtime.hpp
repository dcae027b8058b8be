// The two forms of the async runtime, and tasks with join handles.
//
// CurrentThreadRuntime: an io_context run on the calling thread only while
// block_on waits for a body; each command builds one and blocks on its body.
// MultiThreadRuntime: an io_context run by worker threads; the Python classes
// share one. block_on and spawn run each body on a strand of its own, so a
// body's coroutines (the branches of an awaitable-operator race included)
// never run in parallel with each other.
//
// Both own an elastic blocking pool (see blocking.hpp) through their context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/async/oneshot.hpp"

namespace boost::asio {
class io_context;
}

namespace kavo::util {

namespace detail {

template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> body, std::optional<T>& out) {
  out.emplace(co_await std::move(body));
}

// Drives `body` through `run`, which takes a body without a result, and
// returns what the body produced.
template <typename T, typename Run>
T run_for_result(Run&& run, asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    run(std::move(body));
  } else {
    std::optional<T> out;
    run(store_result(std::move(body), out));
    return std::move(*out);
  }
}

}  // namespace detail

class CurrentThreadRuntime {
 public:
  CurrentThreadRuntime();
  // Destroys the tasks still pending; waits for jobs already on the blocking pool.
  ~CurrentThreadRuntime();
  CurrentThreadRuntime(const CurrentThreadRuntime&) = delete;
  CurrentThreadRuntime& operator=(const CurrentThreadRuntime&) = delete;

  asio::io_context& context();
  asio::any_io_executor executor();

  // Runs the context on this thread until `body` completes and returns its
  // result; an exception from the body is rethrown here. Tasks spawned
  // meanwhile that are still pending stay pending until the next block_on.
  template <typename T>
  T block_on(asio::awaitable<T> body) {
    return detail::run_for_result(
        [this](asio::awaitable<void> b) { run_until_done(std::move(b)); }, std::move(body));
  }

 private:
  void run_until_done(asio::awaitable<void> body);

  std::unique_ptr<asio::io_context> context_;
};

class MultiThreadRuntime {
 public:
  // `workers` 0 means one per hardware thread. When a worker cannot be
  // started (a limit on processes) the runtime goes on with those that did;
  // with none it throws std::system_error.
  explicit MultiThreadRuntime(std::size_t workers = 0);
  // The same, with the failure as a text ("failed to create async runtime: …").
  static std::expected<std::unique_ptr<MultiThreadRuntime>, std::string> make(
      std::size_t workers = 0);
  // Stops the workers and joins them, then destroys the pending tasks; waits
  // for jobs already on the blocking pool.
  ~MultiThreadRuntime();
  MultiThreadRuntime(const MultiThreadRuntime&) = delete;
  MultiThreadRuntime& operator=(const MultiThreadRuntime&) = delete;

  asio::io_context& context();
  asio::any_io_executor executor();
  // A fresh strand on the workers.
  asio::any_io_executor make_strand();

  // Blocks the calling thread until `body`, run on a fresh strand, completes.
  // Never call it from one of this runtime's workers.
  template <typename T>
  T block_on(asio::awaitable<T> body) {
    return detail::run_for_result(
        [this](asio::awaitable<void> b) { run_until_done(std::move(b)); }, std::move(body));
  }

 private:
  void run_until_done(asio::awaitable<void> body);

  std::unique_ptr<asio::io_context> context_;
  struct WorkGuard;
  std::unique_ptr<WorkGuard> work_guard_;
  std::vector<std::thread> workers_;
};

// The end of a spawned task, which a join can await. Copies share the task.
class JoinHandle {
 public:
  JoinHandle();

  // Returns once the task has ended (at once when it already has).
  asio::awaitable<void> join() const;
  bool finished() const;
  // The exception the task ended with, if any; set before finished().
  std::exception_ptr failure() const;

 private:
  friend JoinHandle spawn(asio::any_io_executor, asio::awaitable<void>);
  struct State;
  std::shared_ptr<State> state_;
};

// Starts `task` on a fresh strand of `executor`; a task that throws ends with its exception
// kept in the handle, never rethrown elsewhere.
JoinHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task);

}  // namespace kavo::util
