// The embedding interpreter's share in loading and running a project: finding
// the tools/*.py tools and calling them. The Python module installs its own
// when it is imported, before any command or runtime exists; a process without
// an interpreter (the probe, the C++ tests) keeps the defaults, which find no
// Python tool and call none.
#pragma once

#include <memory>

#include "config/loader.hpp"
#include "runtime/action_executor.hpp"

namespace kavo::runtime {

struct PythonHooks {
  std::shared_ptr<config::PythonToolDiscovery> discovery;  // never null
  std::shared_ptr<const PythonToolCaller> caller;          // null: no interpreter
};

// Replaces the process's hooks. There is one interpreter per process, so the
// module calls this once, while it is being imported.
void install_python_hooks(PythonHooks hooks);

// The installed hooks, or the defaults.
[[nodiscard]] const PythonHooks& python_hooks();

}  // namespace kavo::runtime
