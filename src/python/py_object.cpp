/*
 * Holds the untemplated helpers that the module's classes share for building and registering types
 * and for making text.
 */
#include "python/py_object.hpp"

#include <string>

#include "python/py_ref.hpp"

namespace kavo::python {

PyObject* refuse_construction(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

PyObject* text_object(std::string_view text) {
  // The explicit size keeps zero bytes inside the text.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyTypeObject* type_from_spec(PyTypeObject*& cell, PyType_Spec& spec) {
  // The cell keeps the reference, so callers get a borrowed pointer.
  if (cell == nullptr) cell = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return cell;
}

bool add_class(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) return false;
  // PyModule_AddObject takes over a reference only when it succeeds. The extra one leaves the
  // cell's own untouched and is dropped on failure.
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) != 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

}  // namespace kavo::python
