// The module function `cli_main(args)`: the command line from Python.
#pragma once

#include <Python.h>

namespace kavo::python {

// A new function object bound to `module`; nullptr with an error set on failure.
PyObject* make_cli_main(PyObject* module);

}  // namespace kavo::python
