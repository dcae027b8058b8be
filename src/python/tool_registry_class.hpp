// The Python class `ToolRegistry`: a program's own set of Python tools,
// registered explicitly or with a decorator, listed as definitions for a model,
// called by name with JSON arguments and mapped to intentions. Independent of
// any runtime. Its companion `_ToolDecorator` is the decorator that the
// factory form `registry.tool(...)` returns.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

namespace kavo::python {

PyTypeObject* tool_registry_type();
PyTypeObject* tool_decorator_type();

// The options of the decorator's factory form.
struct ToolOptions {
  std::optional<std::string> description;
  std::optional<std::string> name;
  std::optional<std::string> intention;
};

// Registers `function` through introspection, the options overriding what it
// yields. False with an exception set: introspection's own, or the internal
// failure "Already borrowed" while the registry is being read.
[[nodiscard]] bool register_function(PyObject* registry, PyObject* function,
                                     const ToolOptions& options);

// A new _ToolDecorator holding the registry; nullptr with an error set.
PyObject* make_tool_decorator(PyObject* registry, ToolOptions options);

}  // namespace kavo::python
