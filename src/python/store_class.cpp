/*
 * Lets Python open and query an event store through a shared C++ handle. An object is made either
 * by `new_store` from a path or by `wrap_event_store` around a handle the engine already has, and
 * both hold the same `EventStorePtr`. The store methods follow one path: convert the arguments
 * while the interpreter lock is held, copy the handle, wait for the store's asynchronous call with
 * the lock released, and let `finish` raise the error or build the Python value once the wait is
 * over.
 */
#include "python/store_class.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events/store/factory.hpp"
#include "python/arguments.hpp"
#include "python/bridge.hpp"
#include "python/event_class.hpp"
#include "python/py_object.hpp"
#include "python/py_ref.hpp"

namespace kavo::python {
namespace {

using events::Event;
using events::store::EventStorePtr;
using events::store::StoreResult;

const EventStorePtr& store_of(PyObject* self) {
  return held<EventStorePtr>(self);
}

// An unsigned 64-bit argument. Negative values and values from 2^64 raise the
// interpreter's OverflowError; anything but an int is an argument error.
std::optional<std::uint64_t> extract_u64(PyObject* object, std::string_view name) {
  // bool is a subclass of int in Python, so True passes and is read as 1. A float such as 3.0 is
  // turned away, not truncated.
  if (!PyLong_Check(object)) {
    raise_argument_error(name, cannot_convert(object, "int"));
    return std::nullopt;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  // The error mark equals 2^64 - 1, which is also a legal argument. Only a pending Python error
  // tells the two apart, so 18446744073709551615 itself is accepted.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// The compiler cannot check this variadic call: `format` needs one `O` for each address in
// `targets`, and `keywords` needs one name for each plus a closing null. The text after the colon
// is the function name used in error messages.
bool parse(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
           auto... targets) {
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                     targets...) != 0;
}

// The Python value of a finished store call: the store error's text as a
// RuntimeError, or the result converted by `convert`.
template <typename T, typename Convert>
PyObject* finish(std::optional<StoreResult<T>> outcome, Convert convert) {
  if (!outcome) return nullptr;  // the internal failure is set
  // The wait succeeded but the store reported an error, so the message comes from the store. Both
  // layers have to be checked before the value is taken out.
  if (!*outcome) {
    PyErr_SetString(PyExc_RuntimeError, outcome->error().message().c_str());
    return nullptr;
  }
  return convert(std::move(**outcome));
}

// The unsigned conversion keeps values above 2^63 - 1 from turning negative.
PyObject* int_object(std::uint64_t value) {
  return PyLong_FromUnsignedLongLong(value);
}

// Takes the vector by value so that each event can be moved into its Python object. Order is kept,
// and an empty vector gives an empty list, not None.
PyObject* event_list(std::vector<Event> events) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(events.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < events.size(); ++i) {
    PyObject* item = wrap_event(std::move(events[i]));
    // Slots not yet filled are null, which list deallocation accepts, so `list` can discard a
    // partly built list here.
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals the item
  }
  return list.release();
}

PyObject* new_store(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"path", nullptr};
  PyObject* path_object = nullptr;
  if (!parse(args, kwargs, "O:EventStore", keywords, &path_object)) return nullptr;
  auto path = extract_text(path_object, "path");
  if (!path) return nullptr;
  // Opening is synchronous and keeps the interpreter lock.
  auto store = events::store::open_store(events::store::StoreBackend::Sqlite{*path});
  if (!store) {
    // Failing to open raises OSError, whereas errors from later calls on the store are raised by
    // `finish` as RuntimeError.
    PyErr_SetString(PyExc_OSError, store.error().message().c_str());
    return nullptr;
  }
  return wrap_value(type, std::move(*store));
}

// Each call below copies the handle before the lock is released, so the store
// lives through the call even when the object is dropped meanwhile.

PyObject* append(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"event", nullptr};
  PyObject* event_object = nullptr;
  if (!parse(args, kwargs, "O:append", keywords, &event_object)) return nullptr;
  // The pointer leads into the Python object, so it is read only while the lock is held and is not
  // used once the wait begins.
  const Event* given = event_argument(event_object, "event");
  if (given == nullptr) return nullptr;
  // The store numbers the copy; the Python object keeps its own sequence.
  Event event = *given;
  EventStorePtr store = store_of(self);
  return finish(wait_released([&] { return store->append(event); }), int_object);
}

PyObject* read_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"stream_id", "from_seq", nullptr};
  PyObject* stream_object = nullptr;
  PyObject* from_object = nullptr;
  if (!parse(args, kwargs, "OO:read_stream", keywords, &stream_object, &from_object)) {
    return nullptr;
  }
  auto stream_id = extract_text(stream_object, "stream_id");
  if (!stream_id) return nullptr;
  auto from_seq = extract_u64(from_object, "from_seq");
  if (!from_seq) return nullptr;
  EventStorePtr store = store_of(self);
  // Moving the text out makes this callable good for one call only. The locals it captures by
  // reference stay in place until `wait_released` returns.
  return finish(wait_released([&] { return store->read_stream(std::move(*stream_id), *from_seq); }),
                event_list);
}

PyObject* read_all(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"from_global_seq", "limit", nullptr};
  PyObject* from_object = nullptr;
  PyObject* limit_object = nullptr;
  if (!parse(args, kwargs, "OO:read_all", keywords, &from_object, &limit_object)) return nullptr;
  // Arguments are converted from left to right, so when both are bad the error names
  // `from_global_seq`.
  auto from = extract_u64(from_object, "from_global_seq");
  if (!from) return nullptr;
  auto limit = extract_u64(limit_object, "limit");
  if (!limit) return nullptr;
  EventStorePtr store = store_of(self);
  return finish(wait_released([&] { return store->read_all(*from, *limit); }), event_list);
}

PyObject* last_sequence(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"stream_id", nullptr};
  PyObject* stream_object = nullptr;
  if (!parse(args, kwargs, "O:last_sequence", keywords, &stream_object)) return nullptr;
  auto stream_id = extract_text(stream_object, "stream_id");
  if (!stream_id) return nullptr;
  EventStorePtr store = store_of(self);
  return finish(wait_released([&] { return store->last_sequence(std::move(*stream_id)); }),
                int_object);
}

PyObject* count(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"stream_id", "kind_tag", nullptr};
  PyObject* stream_object = nullptr;
  // Starting from None instead of null lets one test below cover both an omitted tag and an
  // explicit None.
  PyObject* tag_object = Py_None;
  if (!parse(args, kwargs, "O|O:count", keywords, &stream_object, &tag_object)) return nullptr;
  auto stream_id = extract_text(stream_object, "stream_id");
  if (!stream_id) return nullptr;
  std::optional<std::string> kind_tag;
  if (tag_object != Py_None) {
    // An empty optional has two meanings here: before the conversion it stands for no filter,
    // after it for a failed conversion. Returning at once keeps a bad tag from turning into an
    // unfiltered count.
    kind_tag = extract_text(tag_object, "kind_tag");
    if (!kind_tag) return nullptr;
  }
  EventStorePtr store = store_of(self);
  return finish(
      wait_released([&] { return store->count(std::move(*stream_id), std::move(kind_tag)); }),
      int_object);
}

PyObject* verify_chain(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"stream_id", nullptr};
  PyObject* stream_object = nullptr;
  if (!parse(args, kwargs, "O:verify_chain", keywords, &stream_object)) return nullptr;
  auto stream_id = extract_text(stream_object, "stream_id");
  if (!stream_id) return nullptr;
  // Store errors surface as RuntimeError through `finish`, so a returned 0 is a count and not a
  // failure mark.
  EventStorePtr store = store_of(self);
  return finish(wait_released([&] { return store->verify_chain(std::move(*stream_id)); }),
                int_object);
}

// The text is fixed and reads no state, so stores opened from a path and stores wrapped from the
// engine look alike.
PyObject* store_repr(PyObject*) {
  return PyUnicode_FromString("EventStore(sqlite)");
}

// These flags must agree with the functions' three-parameter form, because the interpreter picks
// its calling convention from them. A method without arguments would need METH_NOARGS.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"append", as_method(&append), kArgs,
     "append($self, event)\n--\n\n"
     "Append an event to its stream. Assigns the next sequence number.\n"
     "Returns the assigned sequence number."},
    {"read_stream", as_method(&read_stream), kArgs,
     "read_stream($self, stream_id, from_seq)\n--\n\n"
     "Read all events in a stream starting from `from_seq` (inclusive)."},
    {"read_all", as_method(&read_all), kArgs,
     "read_all($self, from_global_seq, limit)\n--\n\n"
     "Read events across all streams (global order)."},
    {"last_sequence", as_method(&last_sequence), kArgs,
     "last_sequence($self, stream_id)\n--\n\n"
     "Get the last sequence number for a stream, or 0 if empty."},
    {"count", as_method(&count), kArgs,
     "count($self, stream_id, kind_tag=None)\n--\n\n"
     "Count events in a stream, optionally filtered by kind tag."},
    {"verify_chain", as_method(&verify_chain), kArgs,
     "verify_chain($self, stream_id)\n--\n\n"
     "Verify the hash chain integrity for a stream.\n"
     "Returns the number of verified (hash-checked) events. Legacy events\n"
     "predating the hash chain are exempted and not included in the count."},
    {nullptr, nullptr, 0, nullptr},
};

// All setup happens in `new_store` and there is no separate init slot, so an object never exists
// without its handle. The type given to `release_value` has to match the one used by `store_of`.
PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("EventStore(path)\n--\n\n"
                       "Python wrapper for the event store interface.\n\n"
                       "All operations run on the shared async runtime with the interpreter lock\n"
                       "released. The constructor chooses the backend; SQLite is the only one.")},
    {Py_tp_new, reinterpret_cast<void*>(&new_store)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&release_value<EventStorePtr>)},
    {Py_tp_repr, reinterpret_cast<void*>(&store_repr)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The handle is stored inside the Python object itself, hence the holder's size.
PyType_Spec spec = {"kavo._kavo_core.EventStore", sizeof(Holder<EventStorePtr>), 0,
                    Py_TPFLAGS_DEFAULT, slots};

PyTypeObject* type_cell = nullptr;

}  // namespace

PyTypeObject* event_store_type() {
  return type_from_spec(type_cell, spec);
}

// Asks `event_store_type()` for the type instead of reading `type_cell`, which starts out null.
PyObject* wrap_event_store(EventStorePtr store) {
  return wrap_value(event_store_type(), std::move(store));
}

// The result points into `object`, so it is valid only while the caller keeps that object alive;
// copy the handle to hold it longer.
const EventStorePtr* event_store_argument(PyObject* object, std::string_view name) {
  return held_argument<EventStorePtr>(object, event_store_type(), name, "EventStore");
}

}  // namespace kavo::python
