/*
 * Calls a Python function on behalf of the engine and turns whatever happens into an outcome text.
 * The path runs from the catalogue lookup through the interpreter lock, the JSON arguments made
 * into a keyword dict and the call itself to str() of the result, with a detour through an event
 * loop when the function is async. The helpers report failure as an empty reference with the
 * Python exception pending, and call_python_tool consumes that exception into its text, so the
 * lock must be held throughout.
 */
#include "python/tool_call.hpp"

#include <unistd.h>

#include <exception>

#include "python/arguments.hpp"
#include "python/held_lock.hpp"
#include "python/py_object.hpp"
#include "python/py_text.hpp"
#include "python/tool_callable.hpp"
#include "util/json/value_text.hpp"

namespace kavo::python {
namespace {

using engine::tools::ToolOutcome;

// Defined into __main__ when a coroutine must run on a thread of its own. An
// exception outside Exception (SystemExit, say) leaves the holder empty.
constexpr const char* kRunCoroSource =
    "def _kavo_run_coro(coro, holder):\n"
    "    import asyncio\n"
    "    loop = asyncio.new_event_loop()\n"
    "    try:\n"
    "        holder[0] = loop.run_until_complete(coro)\n"
    "    except Exception as error:\n"
    "        holder[1] = error\n"
    "    finally:\n"
    "        loop.close()\n";

// Globals and locals are the same dict, so a def in the source becomes a name that a later
// evaluate on that dict can read. Running statements yields None as an object, which is why an
// empty reference can only mean an exception.
PyRef evaluate(const char* source, int start, PyObject* globals) {
  PyRef code(Py_CompileString(source, "<string>", start));
  if (!code) return PyRef();
  return PyRef(PyEval_EvalCode(code.get(), globals, globals));
}

// The thread reports through a two-item list it shares with this function: item 0 takes the
// result, item 1 the exception.
PyRef run_on_fresh_thread(PyObject* coroutine) {
  PyRef threading(PyImport_ImportModule("threading"));
  if (!threading) return PyRef();
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  if (main == nullptr) return PyRef();
  PyObject* globals = PyModule_GetDict(main);  // borrowed
  PyRef holder = evaluate("[None, None]", Py_eval_input, globals);
  if (!holder || !evaluate(kRunCoroSource, Py_file_input, globals)) return PyRef();
  PyRef runner = evaluate("_kavo_run_coro", Py_eval_input, globals);
  if (!runner) return PyRef();

  PyRef thread_class(PyObject_GetAttrString(threading.get(), "Thread"));
  PyRef no_args(PyTuple_New(0));
  PyRef args(PyTuple_Pack(2, coroutine, holder.get()));
  PyRef kwargs(PyDict_New());
  if (!thread_class || !no_args || !args || !kwargs ||
      PyDict_SetItemString(kwargs.get(), "target", runner.get()) != 0 ||
      PyDict_SetItemString(kwargs.get(), "args", args.get()) != 0) {
    return PyRef();
  }
  PyRef thread(PyObject_Call(thread_class.get(), no_args.get(), kwargs.get()));
  if (!thread) return PyRef();
  if (!PyRef(PyObject_CallMethod(thread.get(), "start", nullptr))) return PyRef();
  {
    // Lets the new thread take the lock and start.
    ReleasedLock released;
    ::usleep(1000);
  }
  // Python's join gives up the interpreter lock while it waits, so the coroutine can proceed. The
  // list is complete only after this returns.
  if (!PyRef(PyObject_CallMethod(thread.get(), "join", nullptr))) return PyRef();

  PyRef error(PySequence_GetItem(holder.get(), 1));
  if (!error) return PyRef();
  if (error.get() != Py_None) {
    // An exception does not cross threads by itself, so the stored object is made pending here
    // under its own type, as if the coroutine had run on this thread.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return PyRef();
  }
  return PyRef(PySequence_GetItem(holder.get(), 0));
}

}  // namespace

PyRef json_args_to_kwargs(const nlohmann::json& arguments) {
  std::string text;
  try {
    // A C++ exception must not travel on into Python's frames, so it becomes a Python one here.
    text = util::json_value_text(arguments);
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_RuntimeError, "Serialization error: %s", error.what());
    return PyRef();
  }
  PyRef json_module(PyImport_ImportModule("json"));
  if (!json_module) return PyRef();
  PyRef text_value(text_object(text));
  if (!text_value) return PyRef();
  PyRef loaded(PyObject_CallMethod(json_module.get(), "loads", "O", text_value.get()));
  if (!loaded) return PyRef();
  // Keywords need a dict: {"x": 1} leads to the call f(x=1), while [1, 2] loads as a list and is
  // refused.
  if (!PyDict_Check(loaded.get())) {
    const std::string message = "Expected dict: " + cannot_convert(loaded.get(), "dict");
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return PyRef();
  }
  return loaded;
}

PyRef run_coroutine(PyObject* coroutine) {
  PyRef asyncio(PyImport_ImportModule("asyncio"));
  if (!asyncio) return PyRef();
  // asyncio.run refuses to start inside a running loop; only then is a
  // thread of its own needed. Asking first keeps a coroutine that itself
  // raises such a text from being run twice.
  PyRef running(PyObject_CallMethod(asyncio.get(), "_get_running_loop", nullptr));
  if (!running) return PyRef();
  if (running.get() != Py_None) return run_on_fresh_thread(coroutine);
  return PyRef(PyObject_CallMethod(asyncio.get(), "run", "O", coroutine));
}

ToolOutcome call_python_tool(const engine::tools::ToolCatalogPtr& catalog, const std::string& name,
                             const nlohmann::json& arguments) {
  const std::string prefix = "python tool '" + name + "' ";
  const auto& python = catalog->python();
  const auto found = python.find(name);
  const auto* callable =
      found == python.end()
          ? nullptr
          : dynamic_cast<const InterpreterCallable*>(found->second.callable.get());
  // These checks need no interpreter lock, and the lock may only be taken once an interpreter
  // exists. An unknown name and a callable of another kind share this text.
  if (callable == nullptr || !Py_IsInitialized())
    return ToolOutcome::failure(prefix + "not registered");

  HeldLock lock;  // declared first: every object below is released before it
  // Needs a pending exception and the held lock. For a tool named add, the step "raised" gives
  // "python tool 'add' raised: " and then the exception's text.
  auto failure = [&](const char* step) {
    return ToolOutcome::failure(prefix + step + ": " + take_exception_text());
  };
  PyRef kwargs = json_args_to_kwargs(arguments);
  if (!kwargs) return failure("arg conversion");
  PyRef no_args(PyTuple_New(0));
  if (!no_args) return failure("raised");
  PyRef result(PyObject_Call(callable->object(), no_args.get(), kwargs.get()));
  if (!result) return failure("raised");
  if (callable->is_async()) {
    // Calling an async function only creates the coroutine; its body runs here. The old reference
    // keeps the coroutine alive until the assignment replaces it.
    result = run_coroutine(result.get());
    if (!result) return failure("coroutine");
  }
  PyRef text(PyObject_Str(result.get()));
  if (!text) return failure("str()");
  return ToolOutcome::success(lossy_text(text.get()));
}

}  // namespace kavo::python
