/*
 * Implements two engine interfaces by passing their calls to the functions that work through the
 * interpreter, and registers one shared object for each. The adapters hold no state.
 */
#include "python/engine_hooks.hpp"

#include <memory>

#include "python/held_lock.hpp"
#include "python/tool_call.hpp"
#include "python/tool_discovery.hpp"
#include "runtime/python_tool_caller.hpp"

namespace kavo::python {
namespace {

class InterpreterToolDiscovery final : public config::PythonToolDiscovery {
 public:
  std::vector<std::string> discover_tool_names(const std::filesystem::path& root) override {
    // The lock cannot be taken without a running interpreter, so the answer is then an empty list.
    if (!Py_IsInitialized()) return {};
    // The tools themselves are dropped here, under the same hold.
    HeldLock lock;
    // Declared after the lock and so destroyed before it: the found tools go while the thread
    // still holds the interpreter. The names are moved out into plain strings first.
    auto found = discover_python_tools(root);
    std::vector<std::string> names;
    names.reserve(found.tools.size());
    for (auto& tool : found.tools) names.push_back(std::move(tool.name));
    return names;
  }

  // Hands on the whole result, so the tools in it belong to the caller.
  config::PythonToolsFound discover_tools(const std::filesystem::path& root) override {
    return discover_python_tools(root);
  }
};

class InterpreterToolCaller final : public runtime::PythonToolCaller {
 public:
  engine::tools::ToolOutcome call(const engine::tools::ToolCatalogPtr& catalog,
                                  const std::string& name,
                                  const nlohmann::json& arguments) const override {
    return call_python_tool(catalog, name, arguments);
  }
};

}  // namespace

void install_engine_hooks() {
  config::install_python_tool_discovery(std::make_shared<InterpreterToolDiscovery>());
  runtime::install_python_tool_caller(std::make_shared<const InterpreterToolCaller>());
}

}  // namespace kavo::python
