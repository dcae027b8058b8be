/*
 * Runs the command line on behalf of Python code. The argument is turned into C++ strings and
 * Python's two output streams are flushed while the interpreter lock is still held; only then is
 * the lock given up and the command run. An exception from the command is kept as plain text until
 * the lock is back, because raising it in Python needs the lock.
 */
#include "python/cli_function.hpp"

#include <exception>
#include <string>
#include <vector>

#include "cli/dispatch.hpp"
#include "python/arguments.hpp"
#include "python/internal_failure.hpp"
#include "python/py_ref.hpp"

namespace kavo::python {
namespace {

// The command may end the process inside the call, where the interpreter's
// own shutdown never runs: what Python code printed so far must be out first.
void flush_python_stream(const char* name) {
  PyObject* stream = PySys_GetObject(name);  // borrowed
  // The stream can be missing or None, as in a process without a console; there is nothing to
  // flush then.
  if (stream == nullptr || stream == Py_None) return;
  PyRef result(PyObject_CallMethod(stream, "flush", nullptr));
  // A failed flush does not stop the command, and no error may stay pending when the next Python
  // call is made.
  if (!result) PyErr_Clear();
}

PyObject* cli_main(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"args", nullptr};
  PyObject* argv_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:cli_main", const_cast<char**>(keywords),
                                   &argv_object)) {
    return nullptr;
  }
  auto argv = extract_text_sequence(argv_object, "args", TextEncoding::FileSystem);
  if (!argv) return nullptr;
  flush_python_stream("stdout");
  flush_python_stream("stderr");

  // Declared outside the block below: the closing brace takes the lock back, and the text must
  // outlive it.
  std::string failure;
  {
    ReleasedLock released;
    try {
      cli::run_command_line(*argv);
    } catch (const std::exception& error) {
      failure = std::string("command line failed: ") + error.what();
    } catch (...) {
      failure = "command line failed with an unknown exception";
    }
  }
  if (!failure.empty()) {
    raise_internal_failure(failure);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The function object keeps a pointer to this entry, so it needs static lifetime.
PyMethodDef cli_main_def = {
    "cli_main",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cli_main)),
    METH_VARARGS | METH_KEYWORDS,
    "cli_main(args)\n--\n\n"
    "Run the CLI from Python with explicit argv (e.g. `[\"kavo\", \"init\"]`).\n\n"
    "The interpreter lock is released for the whole command: the command builds its own\n"
    "async runtime and blocks on it, and a Python tool it runs takes the lock on one of that\n"
    "runtime's worker threads, so a caller that kept the lock would make that tool wait\n"
    "forever.",
};

}  // namespace

PyObject* make_cli_main(PyObject* module) {
  PyRef name(PyObject_GetAttrString(module, "__name__"));
  if (!name) return nullptr;
  return PyCMethod_New(&cli_main_def, module, name.get(), nullptr);
}

}  // namespace kavo::python
