// `_ToolDecorator`: what `registry.tool(description=..., ...)` returns; calling
// it with a function registers that function with the captured options.
#include <utility>

#include "python/py_object.hpp"
#include "python/py_ref.hpp"
#include "python/tool_registry_class.hpp"

namespace kavo::python {
namespace {

// The strong reference to the registry can be part of a reference cycle, which is why the type
// takes part in garbage collection. It is empty once clear has run.
struct Decorator {
  PyRef registry;
  ToolOptions options;
};

Decorator& decorator_of(PyObject* self) {
  return held<Decorator>(self);
}

// Hands back the very function it was given, so the decorated name stays bound to the original and
// can still be called directly.
PyObject* call_decorator(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (kwargs != nullptr && PyDict_Size(kwargs) != 0) {
    PyErr_SetString(PyExc_TypeError, "_ToolDecorator() takes no keyword arguments");
    return nullptr;
  }
  PyObject* function = nullptr;
  if (!PyArg_ParseTuple(args, "O:_ToolDecorator", &function)) return nullptr;
  // A reference of its own: the call below may run code that drops this object.
  PyRef registry = PyRef::borrowed(decorator_of(self).registry.get());
  if (!registry) {
    PyErr_SetString(PyExc_RuntimeError, "the decorator's registry is gone");
    return nullptr;
  }
  // Copied for the same reason as the registry reference: the options must outlast this object.
  const ToolOptions options = decorator_of(self).options;
  if (!register_function(registry.get(), function, options)) return nullptr;
  // The parsed argument is borrowed from args, but a call result must be a reference the caller
  // owns.
  Py_INCREF(function);
  return function;
}

// An instance of a heap type owns a reference to its type, so the type is reported along with the
// registry.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  Py_VISIT(decorator_of(self).registry.get());
  return 0;
}

// The field is emptied before the reference is dropped at the end of the scope, because that drop
// can run code that reaches this object again.
int clear(PyObject* self) {
  PyRef dropped = std::move(decorator_of(self).registry);
  return 0;
}

// Untracking comes first so that the collector cannot traverse the value while it is being
// destroyed.
void dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  release_value<Decorator>(self);
}

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Internal decorator returned by `ToolRegistry.tool(description=..., ...)`.\n"
                       "Captures registration options and applies them when called with a "
                       "function.")},
    {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
    {Py_tp_call, reinterpret_cast<void*>(&call_decorator)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear)},
    {0, nullptr},
};

PyType_Spec spec = {"kavo._kavo_core._ToolDecorator", sizeof(Holder<Decorator>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};

PyTypeObject* type_cell = nullptr;

}  // namespace

PyTypeObject* tool_decorator_type() {
  return type_from_spec(type_cell, spec);
}

// The decorator takes its own reference, so the registry outlives the caller's use of it.
PyObject* make_tool_decorator(PyObject* registry, ToolOptions options) {
  return wrap_value(tool_decorator_type(),
                    Decorator{PyRef::borrowed(registry), std::move(options)});
}

}  // namespace kavo::python
