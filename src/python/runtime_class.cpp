/*
 * Gives Python a `Runtime` object that owns a built engine and the terminal channels serving it.
 * Objects come from `for_project`, because direct construction is refused: it loads the project,
 * builds the engine on the bridge's executor, settles dead runs, starts the channels, replays
 * pending requests and then moves everything into one `RuntimeState`. The instance methods reach
 * that state through `state_of`. `run_pipeline` takes its own share of the engine and waits with
 * the interpreter lock released, while the others read the engine directly and return at once.
 */
#include "python/runtime_class.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "approval/approval_channel.hpp"
#include "approval/replay.hpp"
#include "approval/terminal_channel.hpp"
#include "config/loader.hpp"
#include "handlers/run_pipeline.hpp"
#include "python/arguments.hpp"
#include "python/bridge.hpp"
#include "python/bus_class.hpp"
#include "python/py_object.hpp"
#include "python/py_ref.hpp"
#include "python/result_classes.hpp"
#include "python/store_class.hpp"
#include "reasoning/replay.hpp"
#include "runtime/dead_runs.hpp"
#include "runtime/runtime.hpp"
#include "util/file/file_presence.hpp"
#include "util/text/debug_quote.hpp"

namespace kavo::python {
namespace {

namespace fs = std::filesystem;
using EnginePtr = std::shared_ptr<const runtime::Runtime>;

// The terminal channels a `Runtime` started. When the `Runtime` goes, each of
// their tasks is told to stop; nothing waits for them, so no wait can need the
// interpreter lock the destructor holds.
struct StartedChannels {
  std::vector<approval::RunningChannel> list;

  StartedChannels() = default;
  // The user-written destructor suppresses the implicit moves, so they are declared by hand. Move
  // construction leaves the source vector empty, so once `for_project` has handed its local over,
  // that local's destructor finds no task to stop.
  StartedChannels(StartedChannels&&) noexcept = default;
  StartedChannels& operator=(StartedChannels&&) noexcept = default;
  // There must be a single owner: the destructor signals stop, so a temporary copy going away
  // would end channels that the `Runtime` still needs.
  StartedChannels(const StartedChannels&) = delete;
  StartedChannels& operator=(const StartedChannels&) = delete;
  ~StartedChannels() {
    for (auto& channel : list) {
      for (auto& task : channel.tasks) {
        if (task.stop) task.stop->set();
      }
    }
  }
};

// Members are destroyed in reverse order, so the channels are told to stop before this object's
// share of the engine is dropped. A run in progress holds its own share and may keep the engine
// alive longer.
struct RuntimeState {
  EnginePtr engine;
  StartedChannels channels;
};

// The reference points into the Python object and is good only while that object lives. Code that
// gives up the interpreter lock copies the engine pointer first, as `run_pipeline` does.
const RuntimeState& state_of(PyObject* self) {
  return held<RuntimeState>(self);
}

// As for the command line: project.yml counts as missing only where the path
// leads nowhere; one this user may not reach or read goes on to the loader,
// which says why it cannot be read.
bool project_file_missing(const std::string& path) {
  return util::file_missing(fs::path(path) / "project.yml");
}

// The null return lets callers set the error and leave in one statement. Python makes its own
// string from the message, so a temporary may be passed.
PyObject* raise_runtime_error(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  return nullptr;
}

PyObject* for_project(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "approval", nullptr};
  PyObject* path_object = nullptr;
  PyObject* approval_object = nullptr;
  // `O|O` makes the first argument required and the second optional. The objects it yields are
  // borrowed references, so no return path has to release them.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:for_project", const_cast<char**>(keywords),
                                   &path_object, &approval_object)) {
    return nullptr;
  }
  auto path = extract_text(path_object, "path");
  if (!path) return nullptr;
  // This default applies only when the argument is omitted, which leaves the pointer null. An
  // explicit None is a real object and goes through `extract_text` like any other value.
  std::string approval = "terminal";
  if (approval_object != nullptr) {
    auto given = extract_text(approval_object, "approval");
    if (!given) return nullptr;
    approval = std::move(*given);
  }

  // Before anything that could wait on the parent's threads, which the fork
  // did not copy.
  if (auto forked = forked_child_error()) return raise_runtime_error(*forked);
  if (project_file_missing(*path)) {
    return raise_runtime_error("no project.yml found in " + *path + ". Run `kavo init` first.");
  }
  auto project = config::load_project(*path);
  if (!project) return raise_runtime_error("failed to load project: " + project.error().message());

  auto bridge = bridge_runtime();
  if (!bridge) {
    raise_internal_failure(bridge.error());
    return nullptr;
  }

  runtime::RuntimeBuilder builder(std::move(*project), *path, connectors::RouterInProcess::Absent);
  if (approval == "terminal") {
    (void)std::move(builder).with_approval_channel("terminal");
  } else if (approval != "none") {
    // This check comes after the project has been loaded, so a call with both a missing
    // project.yml and an unknown handler name reports the missing file. It is a ValueError, unlike
    // the load and build failures, which are RuntimeErrors.
    const std::string message = "unknown approval handler " + util::debug_quoted(approval) +
                                " \xe2\x80\x94 expected \"terminal\" or \"none\"";
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
  }
  (void)std::move(builder).with_reasoning_channel("terminal");

  // The interpreter lock stays held: the build runs no Python code that another
  // thread could be waiting to run, and callers expect the load to be atomic.
  auto built = std::move(builder).build(runtime::McpInput{}, (*bridge)->executor());
  if (!built) return raise_runtime_error("failed to build runtime: " + built.error());
  // The engine is const and shared from here on: the Python object holds one reference and each
  // run takes another, and the last to go destroys it.
  auto engine = std::make_shared<const runtime::Runtime>(std::move(*built));
  // Runs left behind by processes that are gone are closed before any is read
  // or resumed.
  (void)(*bridge)->block_on(runtime::settle_dead_runs(engine->bus));

  // The lock stays held here too: starting a channel and replaying requests run
  // no Python code. On a failure the channels already started stop with
  // `channels`.
  StartedChannels channels;
  auto bus = engine->bus;
  // A C++ exception must not travel through the interpreter's C frames, so one thrown while
  // starting or replaying is turned into a Python error here.
  try {
    // The reasoning channel runs in both approval modes. It is started before its replay so that
    // it is already there when the pending requests come round again.
    auto reasoning_channel = approval::TerminalChannel::create();
    auto reasoning = (*bridge)->block_on(reasoning_channel->start_reasoning(bus));
    channels.list.push_back(std::move(reasoning));
    (void)(*bridge)->block_on(
        reasoning::replay_pending_reasoning(bus, approval::kStartupReplayTimeout));
    // Other names were rejected above, so skipping this block means "none": no approval channel
    // runs and pending approvals are not replayed.
    if (approval == "terminal") {
      auto approval_channel = approval::TerminalChannel::create();
      auto started = (*bridge)->block_on(approval_channel->start(bus));
      if (!started) {
        return raise_runtime_error("failed to start terminal approval channel: " + started.error());
      }
      channels.list.push_back(std::move(*started));
      (void)(*bridge)->block_on(
          approval::replay_pending_approvals(bus, approval::kStartupReplayTimeout));
    }
  } catch (const std::exception& error) {
    raise_internal_failure(std::string("engine call failed: ") + error.what());
    return nullptr;
  }

  // METH_CLASS passes the class itself in the first parameter, where instance methods receive the
  // object.
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  return wrap_value(type, RuntimeState{std::move(engine), std::move(channels)});
}

// Keeps the engine runtime alive for the whole run, whatever happens to the
// Python object meanwhile.
asio::awaitable<std::expected<handlers::RunPipelineResult, std::string>> run_on(
    EnginePtr engine, handlers::PipelineRunRequest request) {
  // Awaiting here, instead of returning the handler's awaitable, keeps this coroutine's frame and
  // its `engine` parameter alive until the handler ends. The handler gets a plain reference, which
  // would otherwise dangle.
  co_return co_await handlers::run_pipeline(std::move(request), *engine);
}

// `inputs` as a map of texts; nullopt with TypeError naming `inputs` otherwise.
std::optional<std::map<std::string, std::string>> extract_inputs(PyObject* object) {
  std::map<std::string, std::string> inputs;
  // Both an omitted argument and an explicit None give an empty map. That is a success, distinct
  // from nullopt, which tells the caller that an error is set.
  if (object == nullptr || object == Py_None) return inputs;
  if (!PyDict_Check(object)) {
    raise_argument_error("inputs", cannot_convert(object, "dict"));
    return std::nullopt;
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  // The key and value are borrowed from the dict, and `position` is the iteration cursor, which
  // has to start at zero.
  while (PyDict_Next(object, &position, &key, &value)) {
    auto key_text = extract_text(key, "inputs");
    if (!key_text) return std::nullopt;
    auto value_text = extract_text(value, "inputs");
    if (!value_text) return std::nullopt;
    // Should two keys convert to the same text, the later one in the dict's order wins.
    inputs.insert_or_assign(std::move(*key_text), std::move(*value_text));
  }
  return inputs;
}

PyObject* run_pipeline(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"name", "inputs", nullptr};
  PyObject* name_object = nullptr;
  PyObject* inputs_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:run_pipeline", const_cast<char**>(keywords),
                                   &name_object, &inputs_object)) {
    return nullptr;
  }
  auto name = extract_text(name_object, "name");
  if (!name) return nullptr;
  auto inputs = extract_inputs(inputs_object);
  if (!inputs) return nullptr;

  EnginePtr engine = state_of(self).engine;
  auto request = handlers::PipelineRunRequest::make(std::move(*name), std::move(*inputs));
  // The callable runs without the interpreter lock, so it touches C++ values only. It moves the
  // request out and is therefore good for a single call.
  auto outcome = wait_released([&] { return run_on(engine, std::move(request)); });
  // There are two layers of failure. An empty `outcome` means the wait itself failed and the
  // Python error is already set; an `outcome` holding an error is the engine's own message. A run
  // that ended with `success` false is neither, and comes back as an ordinary result object.
  if (!outcome) return nullptr;
  if (!*outcome) return raise_runtime_error("pipeline run failed: " + outcome->error());
  handlers::RunPipelineResult& result = **outcome;
  return wrap_run_outcome(RunOutcome{std::move(result.pipeline_name), result.success,
                                     std::move(result.final_output),
                                     std::move(result.step_results)});
}

PyObject* bus(PyObject* self, PyObject*) {
  return wrap_event_bus(state_of(self).engine->bus);
}

// `wrap_event_store` takes the handle by value, so the Python store can outlive this `Runtime`.
PyObject* store(PyObject* self, PyObject*) {
  return wrap_event_store(state_of(self).engine->store);
}

PyObject* project_root(PyObject* self, PyObject*) {
  return text_object(state_of(self).engine->project_root.string());
}

PyObject* pipelines(PyObject* self, PyObject*) {
  const auto& map = state_of(self).engine->project->pipelines;
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  // The map is ordered by the names' bytes already.
  for (const auto& [name, pipeline] : map) {
    // PyList_Append takes its own reference, so `item` still drops the one it holds at the end of
    // each round. On failure `list` frees the partly filled list.
    PyRef item(text_object(name));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

// Gives the number of pipelines, not their names: a project with two of them ends in
// `pipelines=2)`.
PyObject* runtime_repr(PyObject* self) {
  const runtime::Runtime& engine = *state_of(self).engine;
  std::string text = "Runtime(project_root=" + util::debug_quoted(engine.project_root.string()) +
                     ", pipelines=" + std::to_string(engine.project->pipelines.size()) + ")";
  return text_object(text);
}

// The created type keeps pointers into this table, so it needs static storage. Python takes the
// part of each text before `--` as the method's signature, and the null entry ends the table.
PyMethodDef methods[] = {
    {"for_project", as_method(&for_project), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "for_project($cls, path, approval=\"terminal\")\n--\n\n"
     "Load a project from disk and build a [`Runtime`] for it.\n\n"
     "Args:\n"
     "    path: Project root containing ``project.yml``.\n"
     "    approval: One of ``\"terminal\"`` (default) or ``\"none\"``.\n"
     "        Matches the behaviour of ``kavo run`` / ``kavo serve``:\n"
     "        with ``\"terminal\"``, any tool call requiring human\n"
     "        approval prompts on stdin and fail-closes on EOF; with\n"
     "        ``\"none\"``, such tool calls resolve to\n"
     "        ``[requires approval but no approval handler configured]``.\n"
     "        A pluggable Python callback handler is a follow-up."},
    {"run_pipeline", as_method(&run_pipeline), METH_VARARGS | METH_KEYWORDS,
     "run_pipeline($self, name, inputs=None)\n--\n\n"
     "Execute a pipeline by name. Blocks the calling thread until the\n"
     "pipeline completes.\n\n"
     "Args:\n"
     "    name: Pipeline name as declared in ``pipelines/<name>.yml``.\n"
     "    inputs: Mapping of input name to string value. Defaults to\n"
     "        an empty dict."},
    {"bus", as_method(&bus), METH_NOARGS,
     "bus($self)\n--\n\n"
     "Return a Python `EventBus` over the same shared bus this runtime publishes into,\n"
     "so that subscribing through it sees the same events the handlers emit."},
    {"store", as_method(&store), METH_NOARGS,
     "store($self)\n--\n\n"
     "Return a Python `EventStore` over the same shared store this runtime uses,\n"
     "so that reading through it reads the same SQLite file the pipelines write to."},
    {"project_root", as_method(&project_root), METH_NOARGS,
     "project_root($self)\n--\n\nAbsolute path of the project root."},
    {"pipelines", as_method(&pipelines), METH_NOARGS,
     "pipelines($self)\n--\n\nNames of pipelines declared in the loaded workspace."},
    {nullptr, nullptr, 0, nullptr},
};

// With `refuse_construction` as the constructor, Python code cannot obtain an object that lacks a
// built state. Deallocation goes through `release_value`, whose type argument has to match the one
// used by `state_of`.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper over the engine's `Runtime`.")},
    {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&release_value<RuntimeState>)},
    {Py_tp_repr, reinterpret_cast<void*>(&runtime_repr)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The size is that of the holder, so the C++ state lives inside the Python object. Without
// Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python.
PyType_Spec spec = {"kavo._kavo_core.Runtime", sizeof(Holder<RuntimeState>), 0, Py_TPFLAGS_DEFAULT,
                    slots};
PyTypeObject* type_cell = nullptr;

}  // namespace

PyTypeObject* runtime_type() {
  return type_from_spec(type_cell, spec);
}

}  // namespace kavo::python
