// Python objects that carry one C++ value: the layout, allocation and release
// shared by the module's classes (heap types built from a PyType_Spec).
#pragma once

#include <Python.h>

#include <new>
#include <string_view>
#include <utility>

#include "python/arguments.hpp"

namespace kavo::python {

template <typename Value>
struct Holder {
  PyObject_HEAD Value value;
};

// The C++ value inside an object of a class holding `Value`.
template <typename Value>
Value& held(PyObject* self) {
  return reinterpret_cast<Holder<Value>*>(self)->value;
}

// A new object of `type` holding `value`; nullptr with an error set (also
// when `type`, a type that failed to build, is nullptr).
template <typename Value>
PyObject* wrap_value(PyTypeObject* type, Value value) {
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<Holder<Value>*>(self)->value) Value(std::move(value));
  return self;
}

// The value inside `object` when it is an instance of `type`; otherwise
// nullptr with the argument error naming `name` and the `expected` class.
template <typename Value>
Value* held_argument(PyObject* object, PyTypeObject* type, std::string_view name,
                     std::string_view expected) {
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(object, type)) {
    raise_argument_error(name, cannot_convert(object, expected));
    return nullptr;
  }
  return &held<Value>(object);
}

// tp_dealloc of a class holding `Value`.
template <typename Value>
void release_value(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Holder<Value>*>(self)->value.~Value();
  auto free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_memory(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// A C function of any method signature as a PyMethodDef entry.
template <typename F>
PyCFunction as_method(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// tp_new of a class that Python cannot instantiate: TypeError
// "No constructor defined for {class name}".
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Engine text as a Python str (ill-formed UTF-8 replaced, never an error).
PyObject* text_object(std::string_view text);

// The type made from `spec` once; later calls return the same type. nullptr
// with an error set when the making fails (it is tried again next time).
PyTypeObject* type_from_spec(PyTypeObject*& cell, PyType_Spec& spec);

// Builds the class's type unless built and sets it as a module attribute under
// its name.
bool add_class(PyObject* module, const char* name, PyTypeObject* type);

}  // namespace kavo::python
