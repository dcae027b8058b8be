#include "python/bridge.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace kavo::python {
namespace {

// The process that made the runtime; 0 before it is made.
std::atomic<pid_t>& maker_pid() {
  static std::atomic<pid_t> pid{0};
  return pid;
}

}  // namespace

std::optional<std::string> forked_child_error() {
  const pid_t maker = maker_pid().load();
  if (maker == 0 || maker == ::getpid()) return std::nullopt;
  return "the kavo runtime was started in process " + std::to_string(maker) +
         " and cannot be used in process " + std::to_string(::getpid()) +
         ", which was forked from it; start child processes with multiprocessing's \"spawn\" "
         "or \"forkserver\" method";
}

std::expected<util::MultiThreadRuntime*, std::string> bridge_runtime() {
  if (auto forked = forked_child_error()) return std::unexpected(std::move(*forked));
  // Deliberately never destroyed: tasks on the runtime may outlive every
  // Python object, and joining workers during interpreter shutdown could hang.
  static util::MultiThreadRuntime* runtime = nullptr;
  static std::once_flag made;
  std::string failure;
  try {
    // A creation that throws leaves the flag unset, so the next call retries.
    std::call_once(made, [] {
      runtime = new util::MultiThreadRuntime();
      maker_pid().store(::getpid());
    });
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (runtime == nullptr) {
    return std::unexpected("failed to create the async runtime for the kavo-core Python bridge: " +
                           failure);
  }
  return runtime;
}

}  // namespace kavo::python
