// What the module lends the engine: finding a project's Python tools and
// calling them, through this process's interpreter.
#pragma once

namespace kavo::python {

// Installs the interpreter-backed discovery and caller as the process's own
// (config::install_python_tool_discovery, runtime::install_python_tool_caller).
// Called once, at import.
void install_engine_hooks();

}  // namespace kavo::python
