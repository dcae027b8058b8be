/*
 * Finds Python tool functions in the `tools` directory under a root and describes them for the
 * engine. Each .py file is read, run as a module and scanned for objects marked with `_kavo_tool`;
 * a marked object is introspected for its name, description and parameter schema and wrapped in a
 * callable that owns it. Helpers that talk to Python fail with the exception pending, and the
 * per-file layer turns it into a text before the next file starts. A file that fails adds one
 * problem and no tools, and the others still load.
 */
#include "python/tool_discovery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <memory>
#include <system_error>
#include <vector>

#include "plugin/transport_error.hpp"
#include "python/arguments.hpp"
#include "python/held_lock.hpp"
#include "python/py_ref.hpp"
#include "python/py_text.hpp"
#include "python/tool_callable.hpp"
#include "util/process/unique_fd.hpp"
#include "util/text/unicode_trim.hpp"
#include "util/text/utf8.hpp"

namespace kavo::python {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json type_schema(const char* type) {
  return json{{"type", type}};
}

// TypeError "'{type}' object cannot be converted to '{expected}'".
void raise_conversion(PyObject* object, std::string_view expected) {
  PyErr_SetString(PyExc_TypeError, cannot_convert(object, expected).c_str());
}

// Compares identity, so a subclass of int does not count as int.
bool is(PyObject* object, PyTypeObject& type) {
  return object == reinterpret_cast<PyObject*>(&type);
}

// The attribute, or an empty reference (error cleared) when reading it fails.
PyRef read_attribute(PyObject* object, const char* name) {
  PyRef value(PyObject_GetAttrString(object, name));
  if (!value) PyErr_Clear();
  return value;
}

// Unlike read_attribute, this leaves the exception pending, and the caller either passes it on or
// clears it.
PyRef call_method(PyObject* object, const char* name, PyObject* argument) {
  PyRef method(PyObject_GetAttrString(object, name));
  if (!method) return PyRef();
  return PyRef(PyObject_CallFunctionObjArgs(method.get(), argument, nullptr));
}

// NumPy's booleans count as booleans without NumPy being imported here.
bool is_numpy_bool(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  PyRef module = read_attribute(type, "__module__");
  PyRef name = read_attribute(type, "__name__");
  if (!module || !name || !PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) {
    return false;
  }
  return PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

// A bool, or nullopt with TypeError set.
std::optional<bool> as_bool(PyObject* value) {
  if (PyBool_Check(value)) return value == Py_True;
  if (is_numpy_bool(value)) {
    // The truth test can itself raise, which it reports as -1 with the exception set.
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return std::nullopt;
    return truth == 1;
  }
  raise_conversion(value, "bool");
  return std::nullopt;
}

// Three results are possible: a schema, a null JSON value when there is no usable argument, and
// nullopt with an exception pending. With skip_none, Optional[int] has the arguments (int,
// NoneType) and gives integer.
std::optional<json> first_argument_schema(PyObject* typing, PyObject* annotation, bool skip_none) {
  PyRef args = call_method(typing, "get_args", annotation);
  if (!args) {
    // Arguments that cannot be read give no schema: the next rule decides.
    PyErr_Clear();
    return json();
  }
  if (!PyTuple_Check(args.get())) {
    raise_conversion(args.get(), "tuple");
    return std::nullopt;
  }
  // The typing module stores None inside a Union as its type, so the members are compared with
  // NoneType and not with None.
  PyObject* none_type = reinterpret_cast<PyObject*>(Py_TYPE(Py_None));
  for (Py_ssize_t i = 0; i < PyTuple_Size(args.get()); ++i) {
    PyObject* member = PyTuple_GetItem(args.get(), i);  // borrowed
    if (skip_none && member == none_type) continue;
    // The first accepted member decides alone: Union[int, str] becomes integer. The call recurses,
    // so list[list[int]] nests its items.
    return python_type_to_schema(member);
  }
  return json();
}

// Handles what is not a plain scalar type. For example list[int] has the origin list and gives
// {"items": {"type": "integer"}, "type": "array"}, while dict[str, int] gives just {"type":
// "object"}, without its key and value types.
std::optional<json> schema_by_origin(PyObject* annotation) {
  PyRef typing(PyImport_ImportModule("typing"));
  if (!typing) return std::nullopt;
  PyRef origin = call_method(typing.get(), "get_origin", annotation);
  if (!origin) {
    PyErr_Clear();  // no origin
  } else {
    PyRef union_type(PyObject_GetAttrString(typing.get(), "Union"));
    if (!union_type) return std::nullopt;
    if (origin.get() == union_type.get()) {
      auto member = first_argument_schema(typing.get(), annotation, true);
      // Both an error and a real schema end the search. Only a null one goes on to the rules
      // below, where it ends as string.
      if (!member || !member->is_null()) return member;
    } else if (is(origin.get(), PyList_Type)) {
      auto items = first_argument_schema(typing.get(), annotation, false);
      if (!items) return std::nullopt;
      // An item type that is not known becomes an empty schema, which accepts any item.
      return json{{"items", items->is_null() ? json::object() : std::move(*items)},
                  {"type", "array"}};
    } else if (is(origin.get(), PyDict_Type)) {
      return type_schema("object");
    }
  }
  // A bare list or dict has no origin, so it matches none of the branches above and is recognised
  // here. Such a list gets no items entry.
  if (is(annotation, PyList_Type)) return type_schema("array");
  if (is(annotation, PyDict_Type)) return type_schema("object");
  // The fallback for every other annotation, such as Any or a user's own class.
  return type_schema("string");
}

// The first docstring line without surrounding white space.
std::string first_line(std::string_view doc) {
  // Without a line break, find gives npos and the whole text is kept. "Adds.\r\nMore" gives
  // "Adds.", and a docstring that opens with a line break gives an empty line.
  std::string_view line = doc.substr(0, doc.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(util::trim_unicode(line));
}

std::string description_of(PyObject* object) {
  PyRef doc = read_attribute(object, "__doc__");
  // A missing or non-text docstring is no error and leaves the description empty.
  if (!doc || !PyUnicode_Check(doc.get())) return {};
  return first_line(lossy_text(doc.get()));
}

// Joins two sources: the signature gives the parameters, their order and defaults, and the type
// hints give the types. For `def f(a: int, b="x")` the properties are a as integer and b as
// string, and required is ["a"].
std::optional<json> parameters_schema(PyObject* inspect, PyObject* object) {
  PyRef signature = call_method(inspect, "signature", object);
  if (!signature) return std::nullopt;
  PyRef parameters(PyObject_GetAttrString(signature.get(), "parameters"));
  if (!parameters) return std::nullopt;
  PyRef items(PyObject_CallMethod(parameters.get(), "items", nullptr));
  if (!items) return std::nullopt;
  PyRef typing(PyImport_ImportModule("typing"));
  if (!typing) return std::nullopt;
  // Annotations written as strings are resolved here, so a name that cannot be resolved fails the
  // whole tool and not just one parameter.
  PyRef hints = call_method(typing.get(), "get_type_hints", object);
  if (!hints) return std::nullopt;
  if (!PyDict_Check(hints.get())) {
    raise_conversion(hints.get(), "dict");
    return std::nullopt;
  }
  PyRef parameter_class(PyObject_GetAttrString(inspect, "Parameter"));
  if (!parameter_class) return std::nullopt;
  // The marker inspect uses for "no default". It is compared by identity below, so a default of
  // None still makes a parameter optional.
  PyRef empty(PyObject_GetAttrString(parameter_class.get(), "empty"));
  if (!empty) return std::nullopt;

  json properties = json::object();
  json required = json::array();
  PyRef iterator(PyObject_GetIter(items.get()));
  if (!iterator) return std::nullopt;
  // A null item means either the end or an exception; the check after the loop tells them apart.
  while (PyRef item{PyIter_Next(iterator.get())}) {
    PyObject* name = nullptr;
    PyObject* parameter = nullptr;
    // Both pointers are borrowed from the item and valid only for this round of the loop.
    if (!PyArg_ParseTuple(item.get(), "OO", &name, &parameter)) return std::nullopt;
    if (!PyUnicode_Check(name)) {
      raise_conversion(name, "str");
      return std::nullopt;
    }
    const std::string key = lossy_text(name);
    if (key == "return") continue;
    json schema = type_schema("string");
    // A missing hint and a failed lookup both give null, and only the latter leaves an exception.
    // Without a hint the parameter stays a string.
    if (PyObject* hint = PyDict_GetItemWithError(hints.get(), name)) {
      auto converted = python_type_to_schema(hint);
      if (!converted) return std::nullopt;
      schema = std::move(*converted);
    } else if (PyErr_Occurred()) {
      return std::nullopt;
    }
    properties[key] = std::move(schema);
    PyRef fallback(PyObject_GetAttrString(parameter, "default"));
    if (!fallback) return std::nullopt;
    if (fallback.get() == empty.get()) required.push_back(key);
  }
  if (PyErr_Occurred()) return std::nullopt;
  return json{
      {"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
}

// ---- files ----

std::string os_error_text(int error) {
  return plugin::io_error_text(std::error_code(error, std::system_category()));
}

// The whole file as UTF-8 text. Opened without blocking so that a FIFO named
// like a tools file reads as empty instead of waiting for a writer.
std::expected<std::string, std::string> read_tool_file(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // A FIFO that has a writer but no data yet reports this, and it is treated as the end of the
      // file.
      if (errno == EAGAIN) break;
      return std::unexpected(os_error_text(errno));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Checked on the joined text, since a multi-byte character may be split between two reads.
  if (!util::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

std::vector<fs::path> list_tool_files(const fs::path& root,
                                      std::vector<config::PythonToolProblem>& problems) {
  const fs::path dir = root / "tools";
  std::error_code ec;
  // Having no tools directory is normal and reports nothing; a directory that cannot be opened is
  // a problem recorded under its own path.
  if (!fs::is_directory(dir, ec)) return {};
  fs::directory_iterator entries(dir, ec);
  if (ec) {
    problems.push_back({dir, plugin::io_error_text(ec)});
    return {};
  }
  std::vector<fs::path> paths;
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path& path = entries->path();
    // Only the name is tested, so a directory called x.py is listed too and fails later, when it
    // is read.
    if (path.extension() == ".py") paths.push_back(path);
  }
  // Directory order is unspecified. Sorting makes the load order repeatable, which matters because
  // a file can import the modules loaded before it.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// sys.modules["_kavo_tools"], made when missing: an empty package, so that
// tools modules never stand in the module table under a bare name.
PyRef tools_package() {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (PyObject* found = PyDict_GetItemString(modules, kToolsPackage)) return PyRef::borrowed(found);
  PyRef package(PyModule_New(kToolsPackage));
  if (!package) return PyRef();
  // A module counts as a package only if it has `__path__`. Being empty, it lets the import system
  // find no submodules on disk through it, only those already loaded.
  PyRef path(PyList_New(0));
  if (!path || PyObject_SetAttrString(package.get(), "__path__", path.get()) != 0 ||
      PyDict_SetItemString(modules, kToolsPackage, package.get()) != 0) {
    return PyRef();
  }
  return package;
}

// `calc.py` gives "calc". The C API reads module names as UTF-8, so a file name in other bytes
// gets a fixed stem instead.
std::string module_stem(const fs::path& path) {
  std::string stem = path.stem().string();
  return util::is_valid_utf8(stem) ? stem : "anon_kavo_tool";
}

// Compiles and runs the file as `_kavo_tools.<stem>`; the module, or an empty
// reference with the exception set.
PyRef run_tool_module(PyObject* package, const fs::path& path, const std::string& text) {
  // The compiler takes a C string and would stop at the first null byte, running only the
  // beginning of the file.
  if (text.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "source code string cannot contain null bytes");
    return PyRef();
  }
  const std::string stem = module_stem(path);
  const std::string name = std::string(kToolsPackage) + "." + stem;
  const std::string file = path.string();
  // The path is stored in the code object, so tracebacks name the real file.
  PyRef code(Py_CompileString(text.c_str(), file.c_str(), Py_file_input));
  if (!code) return PyRef();
  // The module is entered in sys.modules before its code runs and removed again if that fails.
  // When the name is already there, the code runs in the existing module, whose older names
  // remain.
  PyRef module(PyImport_ExecCodeModuleEx(name.c_str(), code.get(), file.c_str()));
  if (!module) return PyRef();
  // The code can replace its own sys.modules entry with another object, and that object is what
  // comes back. The scan reads a module's dict, so anything else is refused here.
  if (!PyModule_Check(module.get())) {
    raise_conversion(module.get(), "module");
    return PyRef();
  }
  // Bound on the package as the import system binds a submodule, so that
  // `import _kavo_tools.calc` in a later file reaches it as an attribute.
  if (PyObject_SetAttrString(package, stem.c_str(), module.get()) != 0) return PyRef();
  return module;
}

using FileTools = std::expected<std::vector<config::DiscoveredPythonTool>, std::string>;

// Needs a pending exception and consumes it. "import" gives "import: " and the exception's text;
// an empty label gives the text alone.
std::unexpected<std::string> failed(std::string_view what) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  return std::unexpected(text + take_exception_text());
}

// An optional text attribute: nullopt when absent or None; an error (set) when
// it is something else.
std::expected<std::optional<std::string>, std::monostate> text_attribute(PyObject* object,
                                                                         const char* name) {
  PyRef value = read_attribute(object, name);
  if (!value || value.get() == Py_None) return std::nullopt;
  if (!PyUnicode_Check(value.get())) {
    raise_conversion(value.get(), "str");
    return std::unexpected(std::monostate{});
  }
  return lossy_text(value.get());
}

// Absent, unreadable and None all mean false; any other value must be a real boolean, so 1 or
// "yes" is an error.
std::expected<bool, std::monostate> flag_attribute(PyObject* object, const char* name) {
  PyRef value = read_attribute(object, name);
  if (!value || value.get() == Py_None) return false;
  auto flag = as_bool(value.get());
  if (!flag) return std::unexpected(std::monostate{});
  return *flag;
}

// The tool made of one marked object, or the file's error text.
std::expected<config::DiscoveredPythonTool, std::string> tool_of(PyObject* key, PyObject* object,
                                                                 const fs::path& path) {
  // Each step below has its own label in the error text, so the reported problem names the
  // attribute at fault.
  if (!PyUnicode_Check(key)) {
    raise_conversion(key, "str");
    return failed("attribute name not a string");
  }
  auto introspected = introspect_python_tool(object);
  if (!introspected) return failed("introspect");
  auto name = text_attribute(object, "_kavo_tool_name");
  if (!name) return failed("_kavo_tool_name");
  auto description = text_attribute(object, "_kavo_tool_description");
  if (!description) return failed("_kavo_tool_description");
  auto intention = text_attribute(object, "_kavo_tool_intention");
  if (!intention) return failed("_kavo_tool_intention");
  auto requires_approval = flag_attribute(object, "_kavo_tool_requires_approval");
  if (!requires_approval) return failed("_kavo_tool_requires_approval");
  auto no_resume = flag_attribute(object, "_kavo_tool_no_resume");
  if (!no_resume) return failed("_kavo_tool_no_resume");

  config::DiscoveredPythonTool tool;
  // A name set on the object wins over the function's own `__name__`. It is settled first because
  // the definition repeats it.
  tool.name = name->value_or(introspected->name);
  tool.source_path = path;
  tool.definition = {tool.name, description->value_or(introspected->description),
                     std::move(introspected->parameters)};
  tool.requires_approval = *requires_approval;
  tool.no_resume = *no_resume;
  tool.intention = std::move(*intention);
  // The object is only borrowed from the namespace, while the callable takes over a strong
  // reference and releases it when destroyed. This supplies that reference.
  Py_INCREF(object);
  tool.callable = std::make_shared<InterpreterCallable>(object, introspected->is_async);
  return tool;
}

// The marked objects of a module's namespace, in its order. The scan walks a
// copy of the namespace's items, so attribute reads that change the
// namespace can neither free what it is reading nor make it loop.
FileTools scan_module(PyObject* module, const fs::path& path) {
  PyRef items(PyDict_Items(PyModule_GetDict(module)));
  if (!items) return failed("");
  std::vector<config::DiscoveredPythonTool> tools;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);  // borrowed (key, value)
    PyObject* key = PyTuple_GetItem(item, 0);
    PyObject* object = PyTuple_GetItem(item, 1);
    // Most names in a module carry no marker, so failing to read one just means the object is no
    // tool.
    PyRef marker = read_attribute(object, "_kavo_tool");
    if (!marker) continue;
    auto marked = as_bool(marker.get());
    if (!marked) return failed("");
    if (!*marked) continue;
    auto tool = tool_of(key, object, path);
    // The first bad tool fails the file, and the tools gathered from it so far are dropped.
    if (!tool) return std::unexpected(std::move(tool.error()));
    tools.push_back(std::move(*tool));
  }
  return tools;
}

FileTools load_tool_file(PyObject* package, const fs::path& path) {
  auto text = read_tool_file(path);
  // No Python exception is pending after a failed read, so the text is built directly and not
  // through failed.
  if (!text) return std::unexpected("read: " + text.error());
  PyRef module = run_tool_module(package, path, *text);
  if (!module) return failed("import");
  return scan_module(module.get(), path);
}

}  // namespace

// Scalars are settled first, without importing typing. Everything else goes through
// schema_by_origin, which calls back here for inner types, so Optional[list[int]] passes through
// this function three times.
std::optional<json> python_type_to_schema(PyObject* annotation) {
  if (is(annotation, PyUnicode_Type)) return type_schema("string");
  if (is(annotation, PyLong_Type)) return type_schema("integer");
  if (is(annotation, PyFloat_Type)) return type_schema("number");
  if (is(annotation, PyBool_Type)) return type_schema("boolean");
  // Nested annotations are built by user code; a deep one must end in an
  // exception, not in a stack overflow.
  if (Py_EnterRecursiveCall(" while converting a type annotation") != 0) return std::nullopt;
  auto schema = schema_by_origin(annotation);
  // Balances the successful enter above and must run even when the conversion failed, or the
  // thread's recursion count would stay too high.
  Py_LeaveRecursiveCall();
  return schema;
}

std::optional<IntrospectedTool> introspect_python_tool(PyObject* object) {
  PyRef inspect(PyImport_ImportModule("inspect"));
  if (!inspect) return std::nullopt;
  // An object without `__name__`, such as a functools.partial, cannot be introspected even if a
  // tool name is set on it.
  PyRef name(PyObject_GetAttrString(object, "__name__"));
  if (!name) return std::nullopt;
  if (!PyUnicode_Check(name.get())) {
    raise_conversion(name.get(), "str");
    return std::nullopt;
  }
  IntrospectedTool tool;
  tool.name = lossy_text(name.get());
  tool.description = description_of(object);
  PyRef is_async = call_method(inspect.get(), "iscoroutinefunction", object);
  if (!is_async) return std::nullopt;
  // The name in inspect can be replaced by other code, so the answer is checked before it is
  // compared with True.
  if (!PyBool_Check(is_async.get())) {
    raise_conversion(is_async.get(), "bool");
    return std::nullopt;
  }
  tool.is_async = is_async.get() == Py_True;
  auto parameters = parameters_schema(inspect.get(), object);
  if (!parameters) return std::nullopt;
  tool.parameters = std::move(*parameters);
  return tool;
}

config::PythonToolsFound discover_python_tools(const fs::path& root) {
  config::PythonToolsFound found;
  if (!Py_IsInitialized()) return found;
  // Listing comes before the lock, so the directory is read without holding up Python threads, and
  // without any files the lock is not taken.
  const std::vector<fs::path> paths = list_tool_files(root, found.problems);
  if (paths.empty()) return found;

  HeldLock lock;
  PyRef package = tools_package();
  if (!package) {
    // Taking the text clears the exception, so it is taken once and repeated for each file.
    const std::string text = take_exception_text();
    for (const auto& path : paths) found.problems.push_back({path, "import: " + text});
    return found;
  }
  for (const auto& path : paths) {
    auto tools = load_tool_file(package.get(), path);
    if (!tools) {
      found.problems.push_back({path, std::move(tools.error())});
      continue;
    }
    // Tools keep the order of the sorted files and, within a file, that of its namespace. Equal
    // names from two files are both kept.
    for (auto& tool : *tools) found.tools.push_back(std::move(tool));
  }
  return found;
}

}  // namespace kavo::python
