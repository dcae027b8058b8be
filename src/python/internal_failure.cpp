#include "python/internal_failure.hpp"

#include <Python.h>

#include <string>

namespace kavo::python {

void raise_internal_failure(std::string_view message) {
  // Made under the interpreter lock, once; lives as long as the process.
  static PyObject* type =
      PyErr_NewException("kavo._kavo_core.InternalFailure", PyExc_BaseException, nullptr);
  if (type == nullptr) return;  // the error of PyErr_NewException stays set
  const std::string text(message);
  PyErr_SetString(type, text.c_str());
}

}  // namespace kavo::python
