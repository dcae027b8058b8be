// The _kavo_core extension module. Built against the stable ABI so that one
// binary loads in every CPython 3 from 3.9 on. Importing it makes the module
// and its members only: no thread, no async runtime.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "python/bus_class.hpp"
#include "python/cli_function.hpp"
#include "python/engine_hooks.hpp"
#include "python/event_class.hpp"
#include "python/py_object.hpp"
#include "python/py_ref.hpp"
#include "python/result_classes.hpp"
#include "python/runtime_class.hpp"
#include "python/store_class.hpp"
#include "python/subscription_class.hpp"
#include "python/tool_registry_class.hpp"

namespace kavo::python {
namespace {

// The interpreter that first imported the module; the module holds engine
// state that cannot be shared with another interpreter.
std::atomic<std::int64_t> owner_interpreter{-1};
// Made once per process; a repeated import yields the same object.
PyObject* module_object = nullptr;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_kavo_core",
    "The native Python module. Importable as `from kavo import _kavo_core`.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool check_interpreter() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return false;
  }
  std::int64_t expected = -1;
  if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "_kavo_core does not yet support sub-interpreters: it is already loaded in "
                    "another interpreter of this process (see the kavo issue on sub-interpreter "
                    "support)");
    return false;
  }
  return true;
}

// Adds the members in their published order: the classes (Event, EventStore,
// EventBus, Subscription, ToolRegistry, Runtime, RunPipelineResult, StepResult)
// as they are built, then cli_main. A failure leaves the error set.
bool add_members(PyObject* module) {
  if (!add_class(module, "Event", event_type())) return false;
  if (!add_class(module, "EventStore", event_store_type())) return false;
  if (!add_class(module, "EventBus", event_bus_type())) return false;
  if (!add_class(module, "Subscription", subscription_type())) return false;
  if (!add_class(module, "ToolRegistry", tool_registry_type())) return false;
  if (!add_class(module, "Runtime", runtime_type())) return false;
  if (!add_class(module, "RunPipelineResult", run_pipeline_result_type())) return false;
  if (!add_class(module, "StepResult", step_result_type())) return false;
  PyRef cli_main(make_cli_main(module));
  if (!cli_main) return false;
  if (PyModule_AddObject(module, "cli_main", cli_main.get()) != 0) return false;
  (void)cli_main.release();  // the module holds it now
  return true;
}

PyObject* init_module() {
  if (!check_interpreter()) return nullptr;
  if (module_object != nullptr) {
    Py_INCREF(module_object);
    return module_object;
  }
  PyRef module(PyModule_Create2(&module_def, 3));
  if (!module || !add_members(module.get())) return nullptr;
  install_engine_hooks();
  module_object = module.get();
  Py_INCREF(module_object);
  return module.release();
}

}  // namespace
}  // namespace kavo::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__kavo_core() {
  return kavo::python::init_module();
}
