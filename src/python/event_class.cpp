/*
 * Defines a Python class whose objects each carry one engine event inside their own memory. The
 * event kind crosses as JSON: the constructor sends the dict through json.dumps and the engine's
 * parser, and the `kind` getter goes the other way through json.loads. Getters build new Python
 * objects from the held event, so changing a returned dict does not change the event. After
 * construction, only the two methods built on set_id write to it. Objects made by Python and by
 * the engine alike end in wrap_value, which moves the event in.
 */
#include "python/event_class.hpp"

#include <string>

#include "events/event_json_read.hpp"
#include "python/arguments.hpp"
#include "python/py_object.hpp"
#include "python/py_ref.hpp"
#include "util/id/uuid_parse.hpp"
#include "util/time/time.hpp"

namespace kavo::python {
namespace {

using events::Event;

// Casts without a check, so `self` must already be known to be an Event. The interpreter ensures
// that for getters and methods; event_argument makes the check itself for other objects.
Event& event_of(PyObject* self) {
  return held<Event>(self);
}

// `json` is imported when an event first needs it, never at module import.
PyObject* call_json(const char* function, PyObject* argument) {
  PyRef json(PyImport_ImportModule("json"));
  if (!json) return nullptr;
  PyRef callable(PyObject_GetAttrString(json.get(), function));
  if (!callable) return nullptr;
  // The null ends the argument list. An error raised by the json module, such as the TypeError for
  // a value it cannot serialise, stays set and reaches the Python caller unchanged.
  return PyObject_CallFunctionObjArgs(callable.get(), argument, nullptr);
}

// An id that was not set becomes None, not an empty string.
PyObject* optional_id(const std::optional<util::Uuid>& id) {
  if (!id) Py_RETURN_NONE;
  return text_object(id->to_string());
}

// Arguments are checked in the order stream_id, kind, source, and the first bad one decides the
// error. The dict is serialised only after all three have passed.
PyObject* new_event(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"stream_id", "kind", "source", nullptr};
  PyObject* stream_object = nullptr;
  PyObject* kind_object = nullptr;
  PyObject* source_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:Event", const_cast<char**>(keywords),
                                   &stream_object, &kind_object, &source_object)) {
    return nullptr;
  }
  auto stream_id = extract_text(stream_object, "stream_id");
  if (!stream_id) return nullptr;
  // json.dumps would accept a list or a number as well, so the type is checked here. Subclasses of
  // dict pass.
  if (!PyDict_Check(kind_object)) {
    raise_argument_error("kind", cannot_convert(kind_object, "PyDict"));
    return nullptr;
  }
  auto source = extract_text(source_object, "source");
  if (!source) return nullptr;

  PyRef dumped(call_json("dumps", kind_object));
  if (!dumped) return nullptr;
  auto kind_text = extract_text(dumped.get(), "kind");
  if (!kind_text) return nullptr;
  auto kind = events::parse_event_kind_json(*kind_text);
  // A dict can serialise without trouble and still not describe an event kind; the ValueError then
  // carries the parser's message.
  if (!kind) {
    PyErr_Format(PyExc_ValueError, "Invalid event kind: %s", kind.error().display().c_str());
    return nullptr;
  }
  return wrap_value(type,
                    Event::create(std::move(*stream_id), std::move(*kind), std::move(*source)));
}

PyObject* get_id(PyObject* self, void*) {
  return text_object(event_of(self).id.to_string());
}
PyObject* get_stream_id(PyObject* self, void*) {
  return text_object(event_of(self).stream_id);
}
PyObject* get_sequence(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(event_of(self).sequence);
}
PyObject* get_timestamp(PyObject* self, void*) {
  return text_object(util::to_rfc3339(event_of(self).timestamp, util::UtcSuffix::NumericUtc));
}
PyObject* get_source(PyObject* self, void*) {
  return text_object(event_of(self).source);
}
PyObject* get_correlation_id(PyObject* self, void*) {
  return optional_id(event_of(self).correlation_id);
}
PyObject* get_causation_id(PyObject* self, void*) {
  return optional_id(event_of(self).causation_id);
}
PyObject* get_kind_tag(PyObject* self, void*) {
  return text_object(event_of(self).kind.kind_tag());
}

// Serialises and parses again on each read, so two reads give two separate dicts.
PyObject* get_kind(PyObject* self, void*) {
  PyRef text(text_object(event_of(self).kind.to_json_text()));
  if (!text) return nullptr;
  PyRef loaded(call_json("loads", text.get()));
  if (!loaded) return nullptr;
  // json.loads returns whatever the text holds, such as a str for a quoted word. The check keeps
  // the promise that `kind` is a dict.
  if (!PyDict_Check(loaded.get())) {
    // The %U format takes a str object, so the repr is made first and kept alive until the message
    // is built.
    PyRef shown(PyObject_Repr(loaded.get()));
    if (!shown) return nullptr;
    PyErr_Format(PyExc_TypeError, "Expected dict: %U", shown.get());
    return nullptr;
  }
  return loaded.release();
}

// Sets the id `field` from the UUID text in the one argument `id`; a failure
// leaves the event unchanged.
PyObject* set_id(PyObject* args, PyObject* kwargs, const char* format,
                 std::optional<util::Uuid>& field) {
  static const char* keywords[] = {"id", nullptr};
  PyObject* id_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                   &id_object)) {
    return nullptr;
  }
  auto text = extract_text(id_object, "id");
  if (!text) return nullptr;
  auto id = util::parse_uuid(*text);
  if (!id) {
    PyErr_Format(PyExc_ValueError, "Invalid UUID: %s", id.error().c_str());
    return nullptr;
  }
  // The one write, reached after the parsing has succeeded; it replaces an id set earlier.
  field = *id;
  Py_RETURN_NONE;
}

// Changes this event in place and returns None, so calls cannot be chained. The part of the format
// after the colon is the function name shown in argument errors.
PyObject* with_correlation(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_id(args, kwargs, "O:with_correlation", event_of(self).correlation_id);
}

// Works in place like with_correlation, but on the other id.
PyObject* with_causation(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_id(args, kwargs, "O:with_causation", event_of(self).causation_id);
}

PyObject* to_json(PyObject* self, PyObject*) {
  return text_object(event_of(self).to_json_text());
}

// Static, so there is no object to read from: the first parameter is unused. The parsed event is
// wrapped directly, without going through Event::create as the constructor does.
PyObject* from_json(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"json", nullptr};
  PyObject* json_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_json", const_cast<char**>(keywords),
                                   &json_object)) {
    return nullptr;
  }
  auto text = extract_text(json_object, "json");
  if (!text) return nullptr;
  auto event = events::parse_event_json(*text);
  if (!event) {
    PyErr_Format(PyExc_ValueError, "Invalid JSON: %s", event.error().display().c_str());
    return nullptr;
  }
  return wrap_event(std::move(*event));
}

// An event of kind user_message_received with sequence 3 shows as Event(stream_id='s1',
// kind='user_message_received', seq=3, source='cli').
PyObject* event_repr(PyObject* self) {
  const Event& event = event_of(self);
  // Stream id and source go in as they are: the representation is for people.
  std::string text = "Event(stream_id='" + event.stream_id + "', kind='";
  text += event.kind.kind_tag();
  text += "', seq=" + std::to_string(event.sequence) + ", source='" + event.source + "')";
  return text_object(text);
}

// The null setters make the attributes read-only: assigning to one raises AttributeError. The
// entry of nulls ends the table.
PyGetSetDef getters[] = {
    {"id", get_id, nullptr, "Unique event identifier (UUID).", nullptr},
    {"stream_id", get_stream_id, nullptr, "Stream identifier.", nullptr},
    {"sequence", get_sequence, nullptr,
     "Sequence number within the stream (assigned by EventStore on append).", nullptr},
    {"timestamp", get_timestamp, nullptr, "ISO 8601 timestamp.", nullptr},
    {"source", get_source, nullptr, "Event source.", nullptr},
    {"correlation_id", get_correlation_id, nullptr, "Correlation ID (UUID string or None).",
     nullptr},
    {"causation_id", get_causation_id, nullptr, "Causation ID (UUID string or None).", nullptr},
    {"kind_tag", get_kind_tag, nullptr,
     "Short string tag for the event kind (e.g. \"user_message_received\").", nullptr},
    {"kind", get_kind, nullptr, "Event kind as a Python dict.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// In each text, the part before the "--" line is what Python shows as the signature; the rest
// becomes the docstring.
PyMethodDef methods[] = {
    {"with_correlation", as_method(&with_correlation), METH_VARARGS | METH_KEYWORDS,
     "with_correlation($self, id)\n--\n\nSet correlation ID."},
    {"with_causation", as_method(&with_causation), METH_VARARGS | METH_KEYWORDS,
     "with_causation($self, id)\n--\n\nSet causation ID."},
    {"to_json", as_method(&to_json), METH_NOARGS,
     "to_json($self)\n--\n\nSerialize the full event to JSON."},
    {"from_json", as_method(&from_json), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_json(json)\n--\n\nDeserialize an event from JSON."},
    {nullptr, nullptr, 0, nullptr},
};

// The value type given to release_value must be the one in the spec's size and in event_of, since
// it decides which destructor runs on the memory.
PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Event(stream_id, kind, source)\n--\n\n"
                       "Python wrapper for the core Event type.\n\n"
                       "The event kind is represented as a Python dict in the kind's JSON form,\n"
                       "with the keys `type` and `data`.")},
    {Py_tp_new, reinterpret_cast<void*>(&new_event)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&release_value<Event>)},
    {Py_tp_repr, reinterpret_cast<void*>(&event_repr)},
    {Py_tp_getset, getters},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The size covers the object header and the event stored behind it. Without Py_TPFLAGS_BASETYPE in
// the flags, Python code cannot derive from the class.
PyType_Spec spec = {"kavo._kavo_core.Event", sizeof(Holder<Event>), 0, Py_TPFLAGS_DEFAULT, slots};

// Null until type_from_spec has built the class.
PyTypeObject* type_cell = nullptr;

}  // namespace

PyTypeObject* event_type() {
  return type_from_spec(type_cell, spec);
}

// A class that failed to build needs no check here: wrap_value returns nullptr for it and leaves
// the error set.
PyObject* wrap_event(events::Event event) {
  return wrap_value(event_type(), std::move(event));
}

// The pointer leads into the Python object itself, so it is good only while the caller keeps
// `object` alive.
const events::Event* event_argument(PyObject* object, std::string_view name) {
  return held_argument<Event>(object, event_type(), name, "Event");
}

}  // namespace kavo::python
