// Python values as engine text: the text of a str with lone surrogates
// replaced, and the one-line text of a raised exception.
#pragma once

#include <Python.h>

#include <string>

namespace kavo::python {

// The UTF-8 text of a str; characters that cannot be encoded (lone
// surrogates) come out as U+FFFD. Never fails; an object that is not a str
// gives its str() text or "<unprintable {type} object>".
[[nodiscard]] std::string lossy_text(PyObject* object);

// The pending exception as "{type.__qualname__}: {str(value)}" (or
// "{qualname}: <exception str() failed>"), taken out of the error state.
// Without a pending exception: "<no exception>".
[[nodiscard]] std::string take_exception_text();

}  // namespace kavo::python
