#include "runtime/python_tool_caller.hpp"

#include <atomic>

namespace kavo::runtime {
namespace {

using CallerPtr = std::shared_ptr<const PythonToolCaller>;

// An installed caller is never freed: a runtime built earlier may still call through it.
std::atomic<const CallerPtr*> installed{nullptr};

}  // namespace

void install_python_tool_caller(CallerPtr caller) {
  installed.store(new CallerPtr(std::move(caller)), std::memory_order_release);
}

CallerPtr python_tool_caller() {
  const CallerPtr* current = installed.load(std::memory_order_acquire);
  return current != nullptr ? *current : nullptr;
}

}  // namespace kavo::runtime
