// Failures that ordinary input cannot cause (a broken invariant, an exception
// escaping the engine) reach Python as an exception derived from
// BaseException, so that `except Exception` handlers do not swallow them. The
// type is made on first need and is not an attribute of the module.
#pragma once

#include <string_view>

namespace kavo::python {

// Sets the internal-failure exception with `message`.
void raise_internal_failure(std::string_view message);

}  // namespace kavo::python
