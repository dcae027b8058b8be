// The Python class `EventStore`: a shared handle to the engine's event store.
// Its operations wait on the bridge runtime with the interpreter lock released.
#pragma once

#include <Python.h>

#include <string_view>

#include "events/store/event_store.hpp"

namespace kavo::python {

PyTypeObject* event_store_type();

// A new Python EventStore over `store`; nullptr with an error set.
PyObject* wrap_event_store(events::store::EventStorePtr store);

// The handle inside a Python EventStore, or nullptr with the argument error
// naming `name` when `object` is not one.
const events::store::EventStorePtr* event_store_argument(PyObject* object, std::string_view name);

}  // namespace kavo::python
