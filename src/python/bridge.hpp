// The process-wide async runtime of the Python classes, and the one way their
// methods wait on engine work: with the interpreter lock released, so that
// other Python threads (and Python tools the engine calls on its own threads)
// keep running meanwhile.
#pragma once

#include <Python.h>

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "python/internal_failure.hpp"
#include "python/py_ref.hpp"
#include "util/async/runtime.hpp"

namespace kavo::python {

// The runtime, made by the first call (concurrent first callers wait for that
// one creation) and never shut down: its workers and the tasks spawned on it
// live until the process exits. A failed creation is reported and stores
// nothing, so the next call tries again. Callable without the interpreter lock.
// A process forked after the runtime was made (multiprocessing's "fork") gets
// the forked_child_error() text: fork copies no thread, so the runtime's
// workers would never run what the child hands them.
[[nodiscard]] std::expected<util::MultiThreadRuntime*, std::string> bridge_runtime();

// The error text for a process forked from the one that made the runtime;
// none in that process itself, or before the runtime was made.
[[nodiscard]] std::optional<std::string> forked_child_error();

namespace detail {
template <typename T>
struct AwaitedValue;
template <typename T>
struct AwaitedValue<asio::awaitable<T>> {
  using type = T;
};
}  // namespace detail

// Releases the interpreter lock, runs the awaitable that `make_body()` returns
// on the bridge runtime until it completes, and takes the lock back. The
// caller converts its arguments into engine values before and builds Python
// objects after: `make_body` and the body must touch no Python object. A
// failure of the runtime itself (it cannot be made, or an exception escapes the
// body) raises the internal-failure type and yields nullopt.
template <typename MakeBody>
auto wait_released(MakeBody make_body)
    -> std::optional<typename detail::AwaitedValue<std::invoke_result_t<MakeBody&>>::type> {
  using T = typename detail::AwaitedValue<std::invoke_result_t<MakeBody&>>::type;
  std::optional<T> result;
  std::string failure;
  {
    ReleasedLock released;
    try {
      auto runtime = bridge_runtime();
      if (!runtime) {
        failure = std::move(runtime.error());
      } else {
        result.emplace((*runtime)->block_on(make_body()));
      }
    } catch (const std::exception& error) {
      failure = std::string("engine call failed: ") + error.what();
    } catch (...) {
      failure = "engine call failed with an unknown exception";
    }
  }
  if (!result) raise_internal_failure(failure);
  return result;
}

}  // namespace kavo::python
