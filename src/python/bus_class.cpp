/*
 * Exposes the engine's event bus to Python as the EventBus class, whose objects hold a shared
 * pointer to a bus. Publishing and subscribing follow one path: convert the arguments under the
 * interpreter lock, run the bus call through wait_released with the lock dropped, then build the
 * Python result once it is held again. Both ways of subscribing meet in one helper that differs
 * only by an optional correlation id.
 */
#include "python/bus_class.hpp"

#include <string>

#include "python/arguments.hpp"
#include "python/bridge.hpp"
#include "python/event_class.hpp"
#include "python/py_object.hpp"
#include "python/store_class.hpp"
#include "python/subscription_class.hpp"
#include "util/id/uuid_parse.hpp"

namespace kavo::python {
namespace {

using events::EventBusPtr;

// Gives a reference into the Python object, so callers that release the interpreter lock copy the
// pointer first.
const EventBusPtr& bus_of(PyObject* self) {
  return held<EventBusPtr>(self);
}

PyObject* new_bus(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"store", nullptr};
  PyObject* store_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:EventBus", const_cast<char**>(keywords),
                                   &store_object)) {
    return nullptr;
  }
  const auto* store = event_store_argument(store_object, "store");
  if (store == nullptr) return nullptr;
  return wrap_value(type, std::make_shared<events::EventBus>(*store));
}

PyObject* publish(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"event", nullptr};
  PyObject* event_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:publish", const_cast<char**>(keywords),
                                   &event_object)) {
    return nullptr;
  }
  const events::Event* given = event_argument(event_object, "event");
  if (given == nullptr) return nullptr;
  // Subscribers get a copy numbered by the store; the Python object is left as it was.
  events::Event event = *given;
  // An owning copy, taken while the lock is held: the body must touch no Python object, and the
  // bus stays alive whatever happens to `self` meanwhile.
  EventBusPtr bus = bus_of(self);
  // Capturing by reference is sound because wait_released blocks until the body completes, so
  // these locals outlive it.
  auto outcome = wait_released([&] { return bus->publish(std::move(event)); });
  // Two layers of failure: an empty outer value means the runtime failed and the Python error is
  // already set, while an inner error is the bus's own and becomes a RuntimeError below.
  if (!outcome) return nullptr;
  if (!*outcome) {
    PyErr_SetString(PyExc_RuntimeError, outcome->error().message().c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Registering takes the bus's subscriber lock, which a publisher on another
// thread may hold while it delivers: waited for on the bridge runtime.
asio::awaitable<events::Subscription> subscribe_on(EventBusPtr bus,
                                                   std::optional<util::Uuid> correlation_id) {
  // The parameters are taken by value, so they live in the coroutine frame and do not depend on
  // the caller's variables.
  if (correlation_id) co_return bus->subscribe_correlation(*correlation_id);
  co_return bus->subscribe();
}

// No id means a subscription to all events. The Python wrapper is built only after wait_released
// has taken the lock back.
PyObject* subscribe_with(PyObject* self, std::optional<util::Uuid> correlation_id) {
  EventBusPtr bus = bus_of(self);
  auto outcome = wait_released([&] { return subscribe_on(bus, correlation_id); });
  if (!outcome) return nullptr;
  return wrap_subscription(std::move(*outcome));
}

PyObject* subscribe(PyObject* self, PyObject*) {
  return subscribe_with(self, std::nullopt);
}

PyObject* subscribe_correlation(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"correlation_id", nullptr};
  PyObject* id_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:subscribe_correlation",
                                   const_cast<char**>(keywords), &id_object)) {
    return nullptr;
  }
  auto text = extract_text(id_object, "correlation_id");
  // An argument that is not a str has already raised TypeError here; a str that does not parse as
  // a UUID raises ValueError below.
  if (!text) return nullptr;
  auto id = util::parse_uuid(*text);
  if (!id) {
    PyErr_Format(PyExc_ValueError, "Invalid UUID: %s", id.error().c_str());
    return nullptr;
  }
  return subscribe_with(self, *id);
}

PyObject* bus_repr(PyObject*) {
  return PyUnicode_FromString("EventBus()");
}

// The part of each text before "--" follows CPython's signature convention, so inspect can show
// the parameters; keep it in step with the keyword lists above. The null entry ends the table.
PyMethodDef methods[] = {
    {"publish", as_method(&publish), METH_VARARGS | METH_KEYWORDS,
     "publish($self, event)\n--\n\n"
     "Publish an event to the bus. Persists to store first, then delivers to subscribers."},
    {"subscribe", as_method(&subscribe), METH_NOARGS,
     "subscribe($self)\n--\n\nSubscribe to all events. Returns a Subscription."},
    {"subscribe_correlation", as_method(&subscribe_correlation), METH_VARARGS | METH_KEYWORDS,
     "subscribe_correlation($self, correlation_id)\n--\n\n"
     "Subscribe to events matching a specific correlation ID."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("EventBus(store)\n--\n\n"
                       "Python wrapper for the in-process event bus.\n\n"
                       "Persists events to the store (source of truth), then fans out to "
                       "subscribers.")},
    {Py_tp_new, reinterpret_cast<void*>(&new_bus)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&release_value<EventBusPtr>)},
    {Py_tp_repr, reinterpret_cast<void*>(&bus_repr)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The size must be that of the holder the accessors and the dealloc slot use, as instances store
// the shared pointer inline. Without the base-type flag, Python code cannot subclass EventBus.
PyType_Spec spec = {"kavo._kavo_core.EventBus", sizeof(Holder<EventBusPtr>), 0, Py_TPFLAGS_DEFAULT,
                    slots};

PyTypeObject* type_cell = nullptr;

}  // namespace

PyTypeObject* event_bus_type() {
  return type_from_spec(type_cell, spec);
}

// Wraps a bus that already exists, without going through the constructor or needing a store: the
// Python object becomes one more owner of the same bus, so events published through it reach that
// bus's subscribers.
PyObject* wrap_event_bus(EventBusPtr bus) {
  return wrap_value(event_bus_type(), std::move(bus));
}

}  // namespace kavo::python
