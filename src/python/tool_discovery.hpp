// Python tools of a project: every tools/*.py file is run as a module, and each
// object in it whose `_kavo_tool` is true becomes a tool with a name, a
// description and a JSON Schema of its parameters taken from its signature.
// The same introspection serves ToolRegistry's decorator.
//
// Modules run as `_kavo_tools.<stem>` under an empty package of that name, so
// that a tools/json.py never takes the place of the standard `json` module
// that the bindings import themselves.
#pragma once

#include <Python.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/loader.hpp"

namespace kavo::python {

// The package that holds the tools modules.
inline constexpr const char* kToolsPackage = "_kavo_tools";

struct IntrospectedTool {
  std::string name;         // __name__
  std::string description;  // first docstring line, trimmed; empty without one
  nlohmann::json parameters;
  bool is_async = false;  // inspect.iscoroutinefunction
};

// Requires the interpreter lock. nullopt with the Python exception set when a
// step fails (an unresolvable annotation, say).
[[nodiscard]] std::optional<IntrospectedTool> introspect_python_tool(PyObject* object);

// The JSON Schema of one annotation. Requires the lock; nullopt with the
// exception set on failure.
[[nodiscard]] std::optional<nlohmann::json> python_type_to_schema(PyObject* annotation);

// Every tool of root/tools/*.py, files in byte order of their names, tools in
// the order their module bound them. A file that fails gives one problem and
// no tool; nothing fails the whole. Lists the folder without the interpreter
// lock, then takes it (or uses the caller's hold). Without a running
// interpreter there are no tools.
[[nodiscard]] config::PythonToolsFound discover_python_tools(const std::filesystem::path& root);

}  // namespace kavo::python
