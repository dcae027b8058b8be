// The catalogue's handle on a Python tool function: the object itself and
// whether its calls yield coroutines to run.
#pragma once

#include <Python.h>

#include "engine/tools/catalog.hpp"
#include "python/held_lock.hpp"

namespace kavo::python {

class InterpreterCallable final : public engine::tools::PythonCallable {
 public:
  // Takes over a strong reference.
  InterpreterCallable(PyObject* object, bool is_async) : object_(object), is_async_(is_async) {}
  // Catalogues are dropped on engine threads: the reference goes under the lock.
  ~InterpreterCallable() override { release_from_any_thread(object_); }
  InterpreterCallable(const InterpreterCallable&) = delete;
  InterpreterCallable& operator=(const InterpreterCallable&) = delete;

  // Borrowed; valid as long as this handle.
  PyObject* object() const { return object_; }
  bool is_async() const { return is_async_; }

 private:
  PyObject* object_;
  bool is_async_;
};

}  // namespace kavo::python
