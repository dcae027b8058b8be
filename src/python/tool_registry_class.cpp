/*
 * Keeps Python callables under their tool names and exposes them to Python as one
 * garbage-collected class. Explicit registration and the decorator forms both end in `store`,
 * which writes the map that the other methods look tools up in. `call` turns JSON text into
 * keyword arguments, runs the callable and returns its result as text; `to_intention` starts with
 * the same lookup but runs nothing and returns a serialized intention. Methods that touch the map
 * first take a `Borrow` and give up with an exception when it is refused, while the collector
 * hooks go without one.
 */
#include "python/tool_registry_class.hpp"

#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/tools/arguments_json.hpp"
#include "engine/tools/intention.hpp"
#include "llm/tool_definition.hpp"
#include "python/arguments.hpp"
#include "python/internal_failure.hpp"
#include "python/py_object.hpp"
#include "python/py_ref.hpp"
#include "python/py_text.hpp"
#include "python/tool_call.hpp"
#include "python/tool_discovery.hpp"
#include "util/text/debug_quote.hpp"

namespace kavo::python {
namespace {

using nlohmann::json;
namespace tools = engine::tools;

// One map entry. The definition is what `definitions` and `get` hand out; the other members serve
// only to run the tool or to map it to an intention.
struct RegisteredTool {
  llm::ToolDefinition definition;
  // Any text is accepted at registration. Only a tag that `is_intention_tag` knows changes what
  // `to_intention` returns.
  std::optional<std::string> intention;
  // May be part of a reference cycle through the callable's closure, so `traverse` has to report
  // it.
  PyRef callable;
  // Settled once at registration; `call` relies on it and does not inspect the callable again.
  bool is_async = false;
};

// Many readers or one writer: a tool run by `call` may register into the
// registry that is calling it, or another thread may while the tool has let
// the interpreter lock go. Every method runs under the lock, so plain counters do.
struct Registry {
  // The key equals `definition.name`, since `store` takes it from there. The map is unordered, so
  // listings come in no promised order.
  std::unordered_map<std::string, RegisteredTool> tools;
  // Counts nested holds: a tool run by `call` that asks for `names()` brings it from 1 to 2 for
  // that moment.
  int readers = 0;
  // True while a write hold lives, and then `readers` is 0.
  bool writing = false;
};

Registry& registry_of(PyObject* self) {
  return held<Registry>(self);
}

// A read or write hold on a registry; `held()` is false (and RuntimeError set)
// when it conflicts with the holds already taken.
class Borrow {
 public:
  enum class Mode { read, write };
  Borrow(Registry& registry, Mode mode) : registry_(registry), mode_(mode) {
    // A read conflicts only with a writer, a write with any hold at all. With one `call` in
    // progress (readers 1) another read passes, but `register` is refused with "Already borrowed".
    if (mode == Mode::read ? registry.writing : registry.writing || registry.readers > 0) {
      PyErr_SetString(PyExc_RuntimeError,
                      mode == Mode::read ? "Already mutably borrowed" : "Already borrowed");
      // Leaves `held_` false, so the destructor will not undo a hold that was never taken.
      return;
    }
    held_ = true;
    if (mode == Mode::read) {
      ++registry.readers;
    } else {
      registry.writing = true;
    }
  }
  ~Borrow() {
    // Without this test a refused hold would take away the count or flag that belongs to the hold
    // it collided with.
    if (!held_) return;
    if (mode_ == Mode::read) {
      --registry_.readers;
    } else {
      registry_.writing = false;
    }
  }
  // A copy would release the same hold twice and leave the counters wrong.
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool held() const { return held_; }

 private:
  Registry& registry_;
  Mode mode_;
  bool held_ = false;
};

// `targets` are addresses of `PyObject*` variables, one for each `O` in `format`. They receive
// borrowed references, and an omitted optional argument leaves its variable untouched, so callers
// start them at nullptr.
bool parse(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
           auto... targets) {
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                     targets...) != 0;
}

// `str` or None.
std::optional<std::optional<std::string>> optional_text(PyObject* object, std::string_view name) {
  // The two levels mean different things: an empty outer optional is a failure with an exception
  // set, an empty inner one is None or an omitted argument.
  if (object == nullptr || object == Py_None) return std::optional<std::string>();
  auto text = extract_text(object, name);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

// nullopt means failure with an exception set, not "no"; callers have to test the optional before
// they read the bool in it.
std::optional<bool> coroutine_function(PyObject* callable) {
  PyRef inspect(PyImport_ImportModule("inspect"));
  if (!inspect) return std::nullopt;
  PyRef result(PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "O", callable));
  if (!result) return std::nullopt;
  // With anything but a real bool turned away here, comparing with `Py_True` below is enough.
  if (!PyBool_Check(result.get())) {
    PyErr_SetString(PyExc_TypeError, cannot_convert(result.get(), "bool").c_str());
    return std::nullopt;
  }
  return result.get() == Py_True;
}

// The last registration under a name wins, and the old entry is dropped as a whole, intention
// included. The caller must hold the write borrow.
void store(Registry& registry, RegisteredTool tool) {
  // A copy, because `tool` is moved into the map while the name is still needed for the lookup and
  // as the key.
  std::string name = tool.definition.name;
  // The entry replaced is released after the map is whole again: releasing
  // a callable may run Python code.
  RegisteredTool replaced;
  if (auto found = registry.tools.find(name); found != registry.tools.end()) {
    replaced = std::exchange(found->second, std::move(tool));
  } else {
    registry.tools.emplace(std::move(name), std::move(tool));
  }
}

PyObject* new_registry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {nullptr};
  // A format without any `O` rejects every argument; the text after the colon is the function name
  // Python puts in its error message.
  if (!parse(args, kwargs, ":ToolRegistry", keywords)) return nullptr;
  return wrap_value(type, Registry{});
}

// The map changes only in the last step, so a failure on the way leaves the registry as it was.
// The write hold is taken early and spans the Python code run by `json.dumps` and `inspect`; if
// that code comes back to this registry, it gets RuntimeError instead of a half-done registration.
PyObject* register_tool(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"name",     "description", "parameters",
                                         "callable", "intention",   nullptr};
  PyObject *name_object = nullptr, *description_object = nullptr, *parameters = nullptr;
  PyObject *callable = nullptr, *intention_object = nullptr;
  if (!parse(args, kwargs, "OOOO|O:register", keywords, &name_object, &description_object,
             &parameters, &callable, &intention_object)) {
    return nullptr;
  }
  Registry& registry = registry_of(self);
  Borrow borrow(registry, Borrow::Mode::write);
  if (!borrow.held()) return nullptr;
  auto name = extract_text(name_object, "name");
  if (!name) return nullptr;
  auto description = extract_text(description_object, "description");
  if (!description) return nullptr;
  // Subclasses of dict pass as well. Other mappings do not, even if they could be turned into a
  // dict.
  if (!PyDict_Check(parameters)) {
    raise_argument_error("parameters", cannot_convert(parameters, "dict"));
    return nullptr;
  }
  auto intention = optional_text(intention_object, "intention");
  if (!intention) return nullptr;

  PyRef json_module(PyImport_ImportModule("json"));
  if (!json_module) return nullptr;
  // The schema goes through Python's own serializer and is parsed again as JSON. The registry
  // therefore holds a snapshot: later changes to the caller's dict do not reach it, and a value
  // that JSON cannot express raises here.
  PyRef dumped(PyObject_CallMethod(json_module.get(), "dumps", "O", parameters));
  if (!dumped) return nullptr;
  if (!PyUnicode_Check(dumped.get())) {
    PyErr_SetString(PyExc_TypeError, cannot_convert(dumped.get(), "str").c_str());
    return nullptr;
  }
  auto schema = tools::parse_arguments_json(lossy_text(dumped.get()));
  if (!schema) {
    PyErr_SetString(PyExc_ValueError, ("Invalid JSON: " + schema.error()).c_str());
    return nullptr;
  }
  auto is_async = coroutine_function(callable);
  // Tests for failure only; an ordinary function yields an optional holding false and goes on.
  if (!is_async) return nullptr;
  // The argument is only lent for this call while the entry outlives it, hence `PyRef::borrowed`
  // and not the plain constructor, which is used here for new references.
  store(registry, {{*name, std::move(*description), std::move(*schema)},
                   std::move(*intention),
                   PyRef::borrowed(callable),
                   *is_async});
  Py_RETURN_NONE;
}

// Serves both decorator forms. Bare `@registry.tool` passes the function, which is registered at
// once and returned. `@registry.tool(name="find")` passes no function, so a decorator is returned
// that carries the options until Python applies it. `registry.tool(f, name="find")` also works and
// registers `f` directly.
PyObject* tool_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The empty first keyword makes the function positional-only, and `$` in the format makes the
  // other three keyword-only.
  static const char* const keywords[] = {"", "description", "name", "intention", nullptr};
  PyObject *function = nullptr, *description = nullptr, *name = nullptr, *intention = nullptr;
  if (!parse(args, kwargs, "|O$OOO:tool", keywords, &function, &description, &name, &intention)) {
    return nullptr;
  }
  ToolOptions options;
  // The options are converted before the form is chosen, so a wrong type raises at `tool(...)`
  // itself and not later, when the decorator is applied.
  auto description_text = optional_text(description, "description");
  if (!description_text) return nullptr;
  auto name_text = optional_text(name, "name");
  if (!name_text) return nullptr;
  auto intention_text = optional_text(intention, "intention");
  if (!intention_text) return nullptr;
  // Filled by position: description, name, intention. All three have the same type, so the
  // compiler would not notice a swap.
  options = {std::move(*description_text), std::move(*name_text), std::move(*intention_text)};
  if (function == nullptr || function == Py_None) {
    return make_tool_decorator(self, std::move(options));
  }
  if (!register_function(self, function, options)) return nullptr;
  // The decorated name is bound to whatever is returned here, so it must be the function itself.
  // `function` is borrowed from the arguments, and the caller expects a reference of its own.
  Py_INCREF(function);
  return function;
}

// The read hold lasts until the tool has finished, coroutine included. Meanwhile the tool may list
// or call tools of the same registry, but registering one is refused.
PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"name", "arguments_json", nullptr};
  PyObject *name_object = nullptr, *arguments_object = nullptr;
  if (!parse(args, kwargs, "OO:call", keywords, &name_object, &arguments_object)) return nullptr;
  auto name = extract_text(name_object, "name");
  if (!name) return nullptr;
  auto arguments_text = extract_text(arguments_object, "arguments_json");
  if (!arguments_text) return nullptr;
  Registry& registry = registry_of(self);
  Borrow borrow(registry, Borrow::Mode::read);
  if (!borrow.held()) return nullptr;
  auto found = registry.tools.find(*name);
  // Checked before the arguments are parsed: an unknown name with malformed JSON reports KeyError,
  // not ValueError.
  if (found == registry.tools.end()) {
    PyErr_SetString(PyExc_KeyError, ("Unknown tool: " + *name).c_str());
    return nullptr;
  }
  // Held here too: the entry cannot change under the read hold, but the
  // reference keeps the call safe whatever the tool does.
  PyRef callable = PyRef::borrowed(found->second.callable.get());
  const bool is_async = found->second.is_async;
  auto arguments = tools::parse_arguments_json(*arguments_text);
  if (!arguments) {
    PyErr_SetString(PyExc_ValueError, ("Invalid JSON arguments: " + arguments.error()).c_str());
    return nullptr;
  }
  PyRef kwargs_dict = json_args_to_kwargs(*arguments);
  if (!kwargs_dict) return nullptr;
  // Tools receive everything by keyword, but `PyObject_Call` still demands a tuple, so an empty
  // one is passed.
  PyRef no_args(PyTuple_New(0));
  if (!no_args) return nullptr;
  PyRef result(PyObject_Call(callable.get(), no_args.get(), kwargs_dict.get()));
  if (!result) return nullptr;
  // Calling an `async def` function only creates the coroutine; its body runs in `run_coroutine`.
  // The flag decides, not the result: a plain function that returns an awaitable is not awaited,
  // and the caller gets that object's `str()`.
  if (is_async) {
    result = run_coroutine(result.get());
    if (!result) return nullptr;
  }
  // Python's `str()`, not JSON: a tool returning None yields "None", and the dict `{"a": 1}`
  // yields "{'a': 1}".
  PyRef text(PyObject_Str(result.get()));
  if (!text) return nullptr;
  return text_object(lossy_text(text.get()));
}

// Returns a new reference, or nullptr with an exception set. The dict is built afresh for each
// request, so a caller that changes it does not alter the registry. The schema goes through the
// same JSON conversion that `call` uses for arguments.
PyObject* definition_dict(const llm::ToolDefinition& definition) {
  PyRef parameters = json_args_to_kwargs(definition.parameters);
  if (!parameters) return nullptr;
  PyRef name(text_object(definition.name));
  PyRef description(text_object(definition.description));
  PyRef dict(PyDict_New());
  // Setting an item adds a reference of the dict's own, so each `PyRef` still releases the one it
  // holds.
  if (!name || !description || !dict || PyDict_SetItemString(dict.get(), "name", name.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "description", description.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "parameters", parameters.get()) != 0) {
    return nullptr;
  }
  return dict.release();
}

PyObject* definitions(PyObject* self, PyObject* /*unused*/) {
  Registry& registry = registry_of(self);
  Borrow borrow(registry, Borrow::Mode::read);
  if (!borrow.held()) return nullptr;
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [name, tool] : registry.tools) {
    PyRef dict(definition_dict(tool.definition));
    // `PyList_Append` takes its own reference too. On a failure the partly filled list is freed
    // with `list`, and the caller gets only the exception.
    if (!dict || PyList_Append(list.get(), dict.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"name", nullptr};
  PyObject* name_object = nullptr;
  if (!parse(args, kwargs, "O:get", keywords, &name_object)) return nullptr;
  auto name = extract_text(name_object, "name");
  if (!name) return nullptr;
  Registry& registry = registry_of(self);
  Borrow borrow(registry, Borrow::Mode::read);
  if (!borrow.held()) return nullptr;
  auto found = registry.tools.find(*name);
  // An unknown name is an ordinary answer here, whereas `call` and `to_intention` raise KeyError
  // for it.
  if (found == registry.tools.end()) Py_RETURN_NONE;
  return definition_dict(found->second.definition);
}

// Walks the map as `definitions` does, so the two lists line up as long as nothing is registered
// in between.
PyObject* names(PyObject* self, PyObject* /*unused*/) {
  Registry& registry = registry_of(self);
  Borrow borrow(registry, Borrow::Mode::read);
  if (!borrow.held()) return nullptr;
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [name, tool] : registry.tools) {
    PyRef text(text_object(name));
    if (!text || PyList_Append(list.get(), text.get()) != 0) return nullptr;
  }
  return list.release();
}

// ---- to_intention ----

// The string member `field` of the arguments object; nullopt (ValueError set)
// when the arguments are no object or the member is missing or not a string.
std::optional<std::string> text_field(const json& arguments, const char* field,
                                      const std::string& tool) {
  if (arguments.is_object()) {
    if (auto found = arguments.find(field); found != arguments.end() && found->is_string()) {
      return found->get<std::string>();
    }
  }
  const std::string message = std::string("Missing or non-string field '") + field +
                              "' in arguments for intention '" + tool + "'";
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return std::nullopt;
}

// A value that does not fit counts as not given and raises nothing, unlike the required fields: 30
// gives 30, while -1, 2.5 and "30" give no timeout.
std::optional<std::uint64_t> timeout_of(const json& arguments) {
  auto found = arguments.find("timeout_secs");
  if (found == arguments.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // nlohmann stores signed and unsigned integers as distinct types; this takes a non-negative
  // number that happens to be stored as signed.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

// The tagged intention, or nullopt with ValueError set.
std::optional<tools::Intention> tagged_intention(const std::string& tag, const json& a,
                                                 const std::string& tool) {
  // Each branch asks for its fields in turn and stops at the first bad one: `write_file` with `{}`
  // complains about `path` and does not mention `content`. Members that a tag has no use for are
  // ignored.
  auto field = [&](const char* name) { return text_field(a, name, tool); };
  if (tag == "execute_shell_command") {
    auto command = field("command");
    if (!command) return std::nullopt;
    // `timeout_of` runs only after `command` was found, so the arguments are known to be an object
    // by then.
    return tools::ExecuteShellCommand{std::move(*command), timeout_of(a)};
  }
  if (tag == "write_file") {
    auto path = field("path");
    if (!path) return std::nullopt;
    auto content = field("content");
    if (!content) return std::nullopt;
    return tools::WriteFile{std::move(*path), std::move(*content)};
  }
  if (tag == "read_file") {
    auto path = field("path");
    if (!path) return std::nullopt;
    return tools::ReadFile{std::move(*path)};
  }
  if (tag == "web_search") {
    auto query = field("query");
    if (!query) return std::nullopt;
    return tools::WebSearch{std::move(*query)};
  }
  if (tag == "web_scrape") {
    auto url = field("url");
    if (!url) return std::nullopt;
    return tools::WebScrape{std::move(*url)};
  }
  if (tag == "write_memory") {
    auto key = field("key");
    if (!key) return std::nullopt;
    auto content = field("content");
    if (!content) return std::nullopt;
    return tools::WriteMemory{std::move(*key), std::move(*content)};
  }
  // Reached for "spawn_sub_agent" without testing for it, because the caller admits only the tags
  // of `is_intention_tag`. A tag added there without a branch above would end up here as a
  // sub-agent.
  auto name = field("name");
  if (!name) return std::nullopt;
  auto task = field("task");
  if (!task) return std::nullopt;
  return tools::SpawnSubAgent{std::move(*name), std::move(*task)};
}

// The match is exact, case included, so "Web_Search" is no tag. The list has to stay in step with
// the branches of `tagged_intention`.
bool is_intention_tag(const std::optional<std::string>& tag) {
  static constexpr std::string_view kTags[] = {
      "execute_shell_command", "write_file",     "read_file", "web_search", "web_scrape",
      "write_memory",          "spawn_sub_agent"};
  if (!tag) return false;
  for (std::string_view known : kTags) {
    if (*tag == known) return true;
  }
  return false;
}

// With a known tag the intention is built from the arguments alone: a tool `deep_search` tagged
// "web_search" and given `{"query": "x"}` becomes `WebSearch{"x"}`, and its own name appears only
// in error messages.
PyObject* to_intention(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"name", "arguments_json", nullptr};
  PyObject *name_object = nullptr, *arguments_object = nullptr;
  if (!parse(args, kwargs, "OO:to_intention", keywords, &name_object, &arguments_object)) {
    return nullptr;
  }
  auto name = extract_text(name_object, "name");
  if (!name) return nullptr;
  auto arguments_text = extract_text(arguments_object, "arguments_json");
  if (!arguments_text) return nullptr;
  Registry& registry = registry_of(self);
  Borrow borrow(registry, Borrow::Mode::read);
  if (!borrow.held()) return nullptr;
  auto found = registry.tools.find(*name);
  if (found == registry.tools.end()) {
    PyErr_SetString(PyExc_KeyError, ("Unknown tool: " + *name).c_str());
    return nullptr;
  }
  const auto& tag = found->second.intention;
  // The result for a tool with no tag or an unknown one. Its argument text is taken as it came,
  // without being parsed in this method.
  tools::Intention intention = tools::CallCustomTool{*name, *arguments_text};
  if (is_intention_tag(tag)) {
    auto arguments = tools::parse_arguments_json(*arguments_text);
    if (!arguments) {
      const std::string message =
          "Invalid JSON arguments for intention '" + *name + "': " + arguments.error();
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return nullptr;
    }
    auto tagged = tagged_intention(*tag, *arguments, *name);
    if (!tagged) return nullptr;
    intention = std::move(*tagged);
  }
  // A C++ exception must not unwind through the interpreter's C frames, so it becomes a Python
  // exception here.
  try {
    return text_object(tools::serialize(intention));
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_RuntimeError, "Serialization error: %s", error.what());
    return nullptr;
  }
}

// ---- protocols ----

Py_ssize_t length(PyObject* self) {
  Registry& registry = registry_of(self);
  Borrow borrow(registry, Borrow::Mode::read);
  if (!borrow.held()) return -1;
  return static_cast<Py_ssize_t>(registry.tools.size());
}

// Answers 1 or 0, or -1 with an exception set. A key that is not text, as in `5 in registry`,
// raises and does not count as absent.
int contains(PyObject* self, PyObject* key) {
  auto name = extract_text(key, "key");
  if (!name) return -1;
  Registry& registry = registry_of(self);
  Borrow borrow(registry, Borrow::Mode::read);
  if (!borrow.held()) return -1;
  return registry.tools.contains(*name) ? 1 : 0;
}

// An empty registry prints as `ToolRegistry(tools=[])`.
PyObject* registry_repr(PyObject* self) {
  Registry& registry = registry_of(self);
  Borrow borrow(registry, Borrow::Mode::read);
  if (!borrow.held()) return nullptr;
  std::string text = "ToolRegistry(tools=[";
  bool first = true;
  for (const auto& [name, tool] : registry.tools) {
    if (!first) text += ", ";
    first = false;
    util::append_debug_quoted(text, name);
  }
  text += "])";
  return text_object(text);
}

// ---- garbage collection: a tool's closure may hold its own registry ----

int traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type own a reference to their type, which the collector has to see in
  // order to free the type. There is no `Borrow` here, because a collection can start while a tool
  // runs or is being registered, and a refusal would raise in the middle of it.
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  for (const auto& [name, tool] : registry_of(self).tools) Py_VISIT(tool.callable.get());
  return 0;
}

// Breaks cycles such as registry, callable, closure, registry. The object stays valid afterwards,
// as a registry without tools.
int clear(PyObject* self) {
  // Emptied first, released after: a callable's release may run Python code.
  auto tools = std::exchange(registry_of(self).tools, {});
  tools.clear();
  return 0;
}

// Untracking comes first so that the collector cannot walk the map while it is being destroyed.
void dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  release_value<Registry>(self);
}

// CPython takes the signature shown by `inspect` from the text before `--`. That line has to be
// kept in step by hand with the keyword list and format string of the function it describes.
PyMethodDef methods[] = {
    {"register", as_method(&register_tool), METH_VARARGS | METH_KEYWORDS,
     "register($self, name, description, parameters, callable, intention=None)\n--\n\n"
     "Register a Python callable as a tool with explicit metadata.\n\n"
     "Args:\n"
     "    name: Tool name (what the LLM will call).\n"
     "    description: Human-readable description for the LLM.\n"
     "    parameters: JSON Schema dict for function parameters.\n"
     "    callable: The Python function to invoke.\n"
     "    intention: Optional ESAA intention tag for contract mapping."},
    {"tool", as_method(&tool_method), METH_VARARGS | METH_KEYWORDS,
     "tool($self, func=None, /, *, description=None, name=None, intention=None)\n--\n\n"
     "Decorator to register a Python function as a tool.\n\n"
     "Supports two forms:\n"
     "- `@registry.tool` (bare): infers name, description, and parameters from the function.\n"
     "- `@registry.tool(description=\"...\", intention=\"...\")`: decorator factory with\n"
     "  description and intention overrides."},
    {"call", as_method(&call), METH_VARARGS | METH_KEYWORDS,
     "call($self, name, arguments_json)\n--\n\n"
     "Invoke a registered tool by name with JSON arguments string.\n\n"
     "Handles both sync and async Python callables. For async functions,\n"
     "uses `asyncio.run()` to execute the coroutine.\n\n"
     "Returns the result as a string (str() of the return value)."},
    {"definitions", as_method(&definitions), METH_NOARGS,
     "definitions($self)\n--\n\n"
     "Get all tool definitions as a list of dicts for the LLM API.\n\n"
     "Each dict has `name`, `description`, and `parameters` keys."},
    {"to_intention", as_method(&to_intention), METH_VARARGS | METH_KEYWORDS,
     "to_intention($self, name, arguments_json)\n--\n\n"
     "Map a tool call to an ESAA Intention JSON string.\n\n"
     "Built-in tools (execute_shell_command, web_search, etc.) map to their\n"
     "corresponding Intention variants. Custom tools map to `CallCustomTool`.\n\n"
     "Returns the Intention serialized as JSON."},
    {"names", as_method(&names), METH_NOARGS,
     "names($self)\n--\n\nList all registered tool names."},
    {"get", as_method(&get), METH_VARARGS | METH_KEYWORDS,
     "get($self, name)\n--\n\nGet a single tool definition by name, or None."},
    {nullptr, nullptr, 0, nullptr},
};

// `traverse` is required by the garbage-collection flag in `spec`, and `clear` lets the collector
// break the cycles it finds. The zero entry ends the table.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("ToolRegistry()\n--\n\n"
                                  "Registry of Python tools. Bridges `@tool`-decorated Python "
                                  "functions\n"
                                  "to [`ToolDefinition`] for LLM providers and handles "
                                  "invocation.\n\n"
                                  "Example:\n\n"
                                  "    from kavo import ToolRegistry\n\n"
                                  "    registry = ToolRegistry()\n\n"
                                  "    @registry.tool\n"
                                  "    def search(query: str) -> str:\n"
                                  "        \"\"\"Search the web.\"\"\"\n"
                                  "        return f\"results for {query}\"\n\n"
                                  "    @registry.tool(intention=\"web_search\")\n"
                                  "    async def deep_search(query: str, max_results: int = 5) "
                                  "-> str:\n"
                                  "        \"\"\"Search the web in depth.\"\"\"\n"
                                  "        return f\"{max_results} results for {query}\"")},
    {Py_tp_new, reinterpret_cast<void*>(&new_registry)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear)},
    {Py_tp_repr, reinterpret_cast<void*>(&registry_repr)},
    {Py_sq_length, reinterpret_cast<void*>(&length)},
    {Py_sq_contains, reinterpret_cast<void*>(&contains)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The instance size covers the Python object together with the `Registry` it holds. Without
// `Py_TPFLAGS_BASETYPE`, Python code cannot subclass the type.
PyType_Spec spec = {"kavo._kavo_core.ToolRegistry", sizeof(Holder<Registry>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};

PyTypeObject* type_cell = nullptr;

}  // namespace

PyTypeObject* tool_registry_type() {
  return type_from_spec(type_cell, spec);
}

// The write hold is taken before introspection, which may run Python code, and kept until the
// entry is stored. If introspection fails, its exception stays set and the map is unchanged.
bool register_function(PyObject* registry_object, PyObject* function, const ToolOptions& options) {
  Registry& registry = registry_of(registry_object);
  Borrow borrow(registry, Borrow::Mode::write);
  if (!borrow.held()) {
    // The decorator forms report a conflict as a failure of the bindings.
    PyErr_Clear();
    raise_internal_failure("Already borrowed");
    return false;
  }
  auto introspected = introspect_python_tool(function);
  if (!introspected) return false;
  // The name option replaces the function's own: `deep_search` registered with name "find" is
  // known only as "find".
  std::string name = options.name.value_or(introspected->name);
  // Presence decides, not content: `description=""` replaces a docstring with an empty
  // description.
  store(registry, {{name, options.description.value_or(std::move(introspected->description)),
                    std::move(introspected->parameters)},
                   options.intention,
                   PyRef::borrowed(function),
                   introspected->is_async});
  return true;
}

}  // namespace kavo::python
