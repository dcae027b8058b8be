#include "python/subscription_class.hpp"

#include <cmath>
#include <string>

#include "python/arguments.hpp"
#include "python/bridge.hpp"
#include "python/event_class.hpp"
#include "python/py_object.hpp"
#include "python/py_ref.hpp"

namespace kavo::python {
namespace {

using Clock = std::chrono::steady_clock;
using ReceiverPtr = std::shared_ptr<Receiver>;

constexpr const char* kNegative = "cannot convert float seconds to Duration: value is negative";
constexpr const char* kTooBig =
    "cannot convert float seconds to Duration: value is either too big or NaN";

const ReceiverPtr& receiver_of(PyObject* self) {
  return held<ReceiverPtr>(self);
}

// The seconds of `timeout_secs` (nullopt for None). Anything that does not
// convert to a float is an argument error; a negative, NaN, infinite or too
// large number is a ValueError, since ordinary input must not look like an
// internal failure. False with the error set.
bool extract_timeout(PyObject* object, std::optional<double>& seconds) {
  if (object == nullptr || object == Py_None) return true;
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    if (PyLong_Check(object) && PyErr_ExceptionMatches(PyExc_OverflowError)) {
      // An int beyond a float's range: a number all the same.
      PyErr_Clear();
      PyRef zero(PyLong_FromLong(0));
      if (!zero) return false;
      const int negative = PyObject_RichCompareBool(object, zero.get(), Py_LT);
      if (negative < 0) return false;
      PyErr_SetString(PyExc_ValueError, negative ? kNegative : kTooBig);
      return false;
    }
    PyErr_Clear();
    raise_argument_error("timeout_secs", cannot_convert(object, "PyFloat"));
    return false;
  }
  if (std::isnan(value)) {
    PyErr_SetString(PyExc_ValueError, kTooBig);
    return false;
  }
  if (value < 0) {
    PyErr_SetString(PyExc_ValueError, kNegative);
    return false;
  }
  if (std::isinf(value) || value >= 18446744073709551616.0) {
    PyErr_SetString(PyExc_ValueError, kTooBig);
    return false;
  }
  seconds = value;  // -0.0 counts as zero
  return true;
}

// `start` plus the seconds rounded to the nearest nanosecond; thirty years
// ahead where that would not fit the clock.
Clock::time_point deadline_after(Clock::time_point start, double seconds) {
  const double nanos = std::nearbyint(seconds * 1e9);
  const auto room = Clock::time_point::max() - start;
  if (nanos >= static_cast<double>(std::chrono::nanoseconds(room).count())) {
    return start + std::chrono::years(30);
  }
  return start + std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

asio::awaitable<std::optional<events::SharedEvent>> receive_from_now(
    ReceiverPtr receiver, std::optional<double> seconds) {
  std::optional<Clock::time_point> deadline;
  if (seconds) deadline = deadline_after(Clock::now(), *seconds);
  return receive_event(std::move(receiver), deadline);
}

// The Python value of a receive: the event as a new Event, or None.
PyObject* received_object(const std::optional<events::SharedEvent>& event) {
  if (!event) Py_RETURN_NONE;
  return wrap_event(**event);
}

PyObject* recv(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"timeout_secs", nullptr};
  PyObject* timeout_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:recv", const_cast<char**>(keywords),
                                   &timeout_object)) {
    return nullptr;
  }
  std::optional<double> seconds;
  if (!extract_timeout(timeout_object, seconds)) return nullptr;
  ReceiverPtr receiver = receiver_of(self);
  // The timeout counts from here, the wait for the receive lock included.
  auto outcome = wait_released([&] { return receive_from_now(receiver, seconds); });
  if (!outcome) return nullptr;
  return received_object(*outcome);
}

PyObject* try_recv(PyObject* self, PyObject*) {
  const ReceiverPtr& receiver = receiver_of(self);
  // Never waits with the interpreter lock held: while another thread's recv
  // holds the receive lock, there is nothing to take at once.
  auto guard = receiver->lock.try_lock();
  if (!guard.owns_lock()) Py_RETURN_NONE;
  auto taken = receiver->subscription.try_recv();
  if (!taken) Py_RETURN_NONE;
  return wrap_event(**taken);
}

PyObject* iter_self(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* next_event(PyObject* self) {
  ReceiverPtr receiver = receiver_of(self);
  auto outcome = wait_released([&] { return receive_event(receiver, std::nullopt); });
  if (!outcome) return nullptr;
  if (!*outcome) return nullptr;  // no error set: the iteration ends
  return wrap_event(***outcome);
}

PyObject* subscription_repr(PyObject*) {
  return PyUnicode_FromString("Subscription()");
}

PyMethodDef methods[] = {
    {"recv", as_method(&recv), METH_VARARGS | METH_KEYWORDS,
     "recv($self, timeout_secs=None)\n--\n\n"
     "Receive the next event, blocking until one is available.\n\n"
     "Args:\n"
     "    timeout_secs: Optional timeout in seconds. Returns None on timeout.\n\n"
     "Returns None if the bus is closed or timeout expires."},
    {"try_recv", as_method(&try_recv), METH_NOARGS,
     "try_recv($self)\n--\n\n"
     "Try to receive an event without blocking. Returns None if no event is ready."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("A subscription to events from the EventBus.\n\n"
                       "Supports blocking recv with optional timeout, non-blocking try_recv,\n"
                       "and Python iteration protocol.")},
    {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&release_value<ReceiverPtr>)},
    {Py_tp_repr, reinterpret_cast<void*>(&subscription_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(&iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(&next_event)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"kavo._kavo_core.Subscription", sizeof(Holder<ReceiverPtr>), 0,
                    Py_TPFLAGS_DEFAULT, slots};

PyTypeObject* type_cell = nullptr;

}  // namespace

PyTypeObject* subscription_type() {
  return type_from_spec(type_cell, spec);
}

PyObject* wrap_subscription(events::Subscription subscription) {
  return wrap_value(subscription_type(), std::make_shared<Receiver>(std::move(subscription)));
}

}  // namespace kavo::python
