#include "python/bridge.hpp"

#include <memory>
#include <mutex>

namespace kavo::python {

std::expected<util::MultiThreadRuntime*, std::string> bridge_runtime() {
  // Deliberately never destroyed: tasks on the runtime may outlive every
  // Python object, and joining workers during interpreter shutdown could hang.
  static util::MultiThreadRuntime* runtime = nullptr;
  static std::once_flag made;
  std::string failure;
  try {
    // A creation that throws leaves the flag unset, so the next call retries.
    std::call_once(made, [] { runtime = new util::MultiThreadRuntime(); });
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
