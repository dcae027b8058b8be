// The Python class `Event`: one engine event, its kind crossing the boundary
// as a dict in the kind's JSON form and the whole event as JSON text.
#pragma once

#include <Python.h>

#include <string_view>

#include "events/event.hpp"

namespace kavo::python {

// The class, built on first need; nullptr with an error set if that fails.
PyTypeObject* event_type();

// A new Python Event holding `event`; nullptr with an error set.
PyObject* wrap_event(events::Event event);

// The engine event inside a Python Event, or nullptr with the argument error
// naming `name` when `object` is not one.
const events::Event* event_argument(PyObject* object, std::string_view name);

}  // namespace kavo::python
