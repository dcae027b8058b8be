// The Python class `Runtime`: a project loaded and built for running its
// pipelines in-process, with the terminal channels that answer its approvals
// and `ask:` steps running on the bridge runtime.
#pragma once

#include <Python.h>

namespace kavo::python {

PyTypeObject* runtime_type();

}  // namespace kavo::python
