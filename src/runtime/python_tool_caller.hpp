// The process's caller of Python tools, which every runtime build hands to its
// executor. The Python module installs its interpreter's once, while it is
// being imported; a process without an interpreter (the probe, the C++ tests)
// has none, and its executors answer Python calls with "not registered".
#pragma once

#include <memory>

#include "runtime/action_executor.hpp"

namespace kavo::runtime {

void install_python_tool_caller(std::shared_ptr<const PythonToolCaller> caller);

// Null until one is installed.
[[nodiscard]] std::shared_ptr<const PythonToolCaller> python_tool_caller();

}  // namespace kavo::runtime
