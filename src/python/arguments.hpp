// Converting Python arguments into engine values. A wrong type raises
// TypeError "argument '{name}': {what}", naming the parameter and the type that
// could not be converted.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::python {

// How a `str` becomes bytes: strict UTF-8, or the file-system encoding, which
// gives back the exact bytes of command-line arguments and paths that were not
// valid UTF-8 (the interpreter decoded them with surrogate escapes).
enum class TextEncoding { Utf8, FileSystem };

// Sets TypeError "argument '{name}': {detail}".
void raise_argument_error(std::string_view name, std::string_view detail);

// "'{type of object}' object cannot be converted to '{expected}'".
std::string cannot_convert(PyObject* object, std::string_view expected);

// A `str` (or subclass) as bytes; nullopt with a Python error set otherwise.
[[nodiscard]] std::optional<std::string> extract_text(PyObject* object, std::string_view name,
                                                      TextEncoding encoding = TextEncoding::Utf8);

// A sequence of `str` (a list, a tuple or any other sequence, but not a `str`
// itself) as texts; nullopt with a Python error set otherwise.
[[nodiscard]] std::optional<std::vector<std::string>> extract_text_sequence(
    PyObject* object, std::string_view name, TextEncoding encoding = TextEncoding::Utf8);

}  // namespace kavo::python
