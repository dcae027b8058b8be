/*
 * Turns Python strs, alone or in a sequence, into std::string bytes and words the TypeErrors for
 * objects of the wrong type. Both extractors check the type first and then share one encoding
 * step. A nullopt from either leaves a Python error set, so the caller only has to return. The
 * functions work on Python objects or the error state, so they need the interpreter lock.
 */
#include "python/arguments.hpp"

#include "python/py_ref.hpp"

namespace kavo::python {
namespace {

std::string type_name(PyObject* object) {
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    // This runs while another error is being worded, so a failed lookup is dropped and a generic
    // name stands in.
    PyErr_Clear();
    return "object";
  }
  PyRef bytes(PyUnicode_AsUTF8String(name.get()));
  if (!bytes) {
    PyErr_Clear();
    return "object";
  }
  return std::string(PyBytes_AsString(bytes.get()),
                     static_cast<std::size_t>(PyBytes_Size(bytes.get())));
}

std::optional<std::string> encode(PyObject* text, TextEncoding encoding) {
  PyRef bytes(encoding == TextEncoding::Utf8 ? PyUnicode_AsUTF8String(text)
                                             : PyUnicode_EncodeFSDefault(text));
  // A lone surrogate fails strict UTF-8; Python's own encoding error stays set and does not name
  // the argument.
  if (!bytes) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return std::nullopt;
  // The explicit size keeps embedded NUL bytes: "a\0b" comes out as three bytes.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void raise_argument_error(std::string_view name, std::string_view detail) {
  std::string message = "argument '";
  message += name;
  message += "': ";
  message += detail;
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

std::string cannot_convert(PyObject* object, std::string_view expected) {
  std::string text = "'" + type_name(object) + "' object cannot be converted to '";
  text += expected;
  text += "'";
  return text;
}

std::optional<std::string> extract_text(PyObject* object, std::string_view name,
                                        TextEncoding encoding) {
  if (!PyUnicode_Check(object)) {
    raise_argument_error(name, cannot_convert(object, "str"));
    return std::nullopt;
  }
  return encode(object, encoding);
}

std::optional<std::vector<std::string>> extract_text_sequence(PyObject* object,
                                                              std::string_view name,
                                                              TextEncoding encoding) {
  // A str is a sequence of one-character strs, which is never what is meant.
  if (PyUnicode_Check(object)) {
    raise_argument_error(name, "Can't extract `str` to `Vec`");
    return std::nullopt;
  }
  if (!PySequence_Check(object)) {
    raise_argument_error(name, cannot_convert(object, "Sequence"));
    return std::nullopt;
  }
  std::vector<std::string> texts;
  const Py_ssize_t length = PySequence_Size(object);
  if (length < 0) {
    // The length only sizes the reservation, so a failing __len__ is forgiven and iteration
    // decides.
    PyErr_Clear();
  } else {
    texts.reserve(static_cast<std::size_t>(length));
  }
  PyRef iterator(PyObject_GetIter(object));
  if (!iterator) return std::nullopt;
  while (PyRef item{PyIter_Next(iterator.get())}) {
    if (!PyUnicode_Check(item.get())) {
      raise_argument_error(name, cannot_convert(item.get(), "str"));
      return std::nullopt;
    }
    auto text = encode(item.get(), encoding);
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  // PyIter_Next returns null both at the end and on failure; only the error state tells them
  // apart, and without this check a partial list would pass as complete.
  if (PyErr_Occurred()) return std::nullopt;
  return texts;
}

}  // namespace kavo::python
