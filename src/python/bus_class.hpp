// The Python class `EventBus`: a shared handle to an engine event bus, so that
// a bus made elsewhere (a runtime's own) can be wrapped as well as a new one.
#pragma once

#include <Python.h>

#include "events/bus.hpp"

namespace kavo::python {

PyTypeObject* event_bus_type();

// A new Python EventBus over `bus`; nullptr with an error set.
PyObject* wrap_event_bus(events::EventBusPtr bus);

}  // namespace kavo::python
