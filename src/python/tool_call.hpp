// Calling Python tools: the engine's path (every failure a "python tool '{}' ..."
// text, never an exception left pending) and the pieces ToolRegistry shares
// with it.
#pragma once

#include <Python.h>

#include <string>

#include <nlohmann/json.hpp>

#include "engine/tools/catalog.hpp"
#include "engine/tools/tool_outcome.hpp"
#include "python/py_ref.hpp"

namespace kavo::python {

// A new dict of keyword arguments made from a JSON value through json.loads,
// keys in byte order. Empty with RuntimeError "Serialization error: {}" or
// TypeError "Expected dict: {}" set. Requires the lock.
[[nodiscard]] PyRef json_args_to_kwargs(const nlohmann::json& arguments);

// Runs a coroutine to its end and yields what it returned; empty with its
// exception set. On a thread without a running event loop it goes through
// asyncio.run; inside a running loop (which cannot be entered again) it runs
// on a new thread with a loop of its own. Requires the lock.
[[nodiscard]] PyRef run_coroutine(PyObject* coroutine);

// The body of a Python tool call on a blocking-pool thread: takes the
// interpreter lock (or uses the thread's hold), calls the catalogue's tool
// with the arguments as keywords, runs a coroutine function's result, and
// yields str() of the result.
[[nodiscard]] engine::tools::ToolOutcome call_python_tool(
    const engine::tools::ToolCatalogPtr& catalog, const std::string& name,
    const nlohmann::json& arguments);

}  // namespace kavo::python
