/*
 * Turns Python objects and the pending exception into C++ strings for the engine. Both public
 * functions pass their text through str_text, and a failing str() ends in a placeholder instead of
 * an error for the caller. The calling thread must hold the interpreter lock.
 */
#include "python/py_text.hpp"

#include "python/py_ref.hpp"
#include "util/text/utf8.hpp"

namespace kavo::python {
namespace {

std::string bytes_text(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &size) != 0) return {};
  // Copied, because the buffer belongs to the bytes object; the size keeps zero bytes inside the
  // text.
  return std::string(data, static_cast<std::size_t>(size));
}

// A str's text: surrogates pass through as the three bytes they would take,
// which are not UTF-8, so the sanitiser turns them into U+FFFD.
std::string str_text(PyObject* str) {
  PyRef bytes(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  std::string text = bytes_text(bytes.get());
  return util::is_valid_utf8(text) ? text : util::sanitize_utf8(text);
}

// Returns an empty string when the attribute is missing or not a str, which lossy_text answers
// with a placeholder that names no type.
std::string type_name_of(PyObject* object, const char* attribute) {
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), attribute));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return {};
  }
  return str_text(name.get());
}

}  // namespace

std::string lossy_text(PyObject* object) {
  if (PyUnicode_Check(object)) return str_text(object);
  PyRef str(PyObject_Str(object));
  if (str) return str_text(str.get());
  // The failure goes where the interpreter reports what it cannot raise.
  PyErr_WriteUnraisable(object);
  const std::string type = type_name_of(object, "__name__");
  return type.empty() ? "<unprintable object>" : "<unprintable " + type + " object>";
}

// A raised ValueError("bad") gives "ValueError: bad".
std::string take_exception_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "<no exception>";
  // A fetched value may be null or not yet an instance of its type; normalising makes it one, so
  // that str() gives the message.
  PyErr_NormalizeException(&type, &value, &traceback);
  // PyErr_Fetch hands over its references. They are wrapped only now because normalising can
  // replace all three pointers.
  PyRef owned_type(type), owned_value(value), owned_traceback(traceback);

  std::string text;
  PyRef qualname(PyObject_GetAttrString(type, "__qualname__"));
  if (qualname && PyUnicode_Check(qualname.get())) {
    text = str_text(qualname.get());
  } else {
    PyErr_Clear();
    text = "<unknown>";
  }
  text += ": ";
  PyRef str(value != nullptr ? PyObject_Str(value) : PyUnicode_FromString(""));
  if (str) {
    text += str_text(str.get());
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return text;
}

}  // namespace kavo::python
