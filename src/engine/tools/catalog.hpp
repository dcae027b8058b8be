// ToolCatalog: the runtime's one register of every tool a model or a pipeline
// step may call, in four maps (built-in, declarative, MCP, Python), looked up in
// that order. It answers what to offer a model, whether a call needs approval,
// whether a resumed run skips it, and what the call means to the orchestrator.
// Filled by the runtime build, then shared read-only without locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/tool.hpp"
#include "engine/tools/intention.hpp"
#include "llm/provider.hpp"

namespace kavo::engine::tools {

// The head every entry begins with.
struct ToolCatalogEntry {
  llm::ToolDefinition definition;
  bool requires_approval = false;
  bool no_resume = false;
};

// Maps a call's arguments text to its intention; never fails (missing or mistyped
// arguments become empty texts).
using IntentionExtractor = std::function<Intention(std::string_view arguments)>;

struct BuiltinTool {
  ToolCatalogEntry head;
  IntentionExtractor extractor;
};

struct DeclarativeTool {
  ToolCatalogEntry head;
  config::ToolConfig config;
};

// Keyed by the tool id "mcp__<server>__<tool>".
struct McpTool {
  ToolCatalogEntry head;
  std::string server;
  std::string tool;  // the tool's own name on that server
};

// The interpreter-side callable of a Python tool; the Python bindings derive from
// it and cast back when they call the tool.
class PythonCallable {
 public:
  virtual ~PythonCallable() = default;
};

struct PythonTool {
  ToolCatalogEntry head;
  std::string file;                      // the tools/*.py file that defined it
  std::optional<std::string> intention;  // the label discovery recorded; not consulted here
  std::shared_ptr<PythonCallable> callable;
};

// The four maps, in lookup order. The words are those of the probe's output.
enum class ToolMap { builtin, declarative, mcp, python };
[[nodiscard]] std::string_view tool_map_word(ToolMap map);

template <typename Entry>
using ToolEntries = std::map<std::string, Entry, std::less<>>;

class ToolCatalog {
 public:
  // Puts a built-in under `name` (definition from the three values, both flags
  // false), replacing an entry of that name.
  void register_builtin(std::string name, std::string description, nlohmann::json parameters,
                        IntentionExtractor extractor);

  // Plain insertions, each replacing an entry of the same name in its own map.
  // They check nothing: refusing a name that stands in another map is the
  // registering build's job (see contains).
  void insert_declarative(std::string name, DeclarativeTool tool);
  void insert_mcp(std::string id, McpTool tool);
  void insert_python(std::string name, PythonTool tool);

  // The first map holding the name, in lookup order.
  [[nodiscard]] std::optional<ToolMap> map_of(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return map_of(name).has_value(); }

  // The entry's head in the first map holding the name.
  [[nodiscard]] const ToolCatalogEntry* find(std::string_view name) const;
  [[nodiscard]] std::optional<llm::ToolDefinition> definition(std::string_view name) const;
  // False for a name in no map.
  [[nodiscard]] bool requires_approval(std::string_view name) const;
  [[nodiscard]] bool no_resume(std::string_view name) const;

  // Built-in: its extractor. Declarative `kind: shell`: the command it would run
  // (declarative_shell_command) with its timeout. Anything else, unknown names
  // included: CallCustomTool with the arguments text unchanged. Never fails.
  [[nodiscard]] Intention to_intention(std::string_view name, std::string_view arguments) const;

  const ToolEntries<BuiltinTool>& builtin() const { return builtin_; }
  const ToolEntries<DeclarativeTool>& declarative() const { return declarative_; }
  const ToolEntries<McpTool>& mcp() const { return mcp_; }
  const ToolEntries<PythonTool>& python() const { return python_; }

 private:
  ToolEntries<BuiltinTool> builtin_;
  ToolEntries<DeclarativeTool> declarative_;
  ToolEntries<McpTool> mcp_;
  ToolEntries<PythonTool> python_;
};

using ToolCatalogPtr = std::shared_ptr<const ToolCatalog>;

// A catalogue holding the five built-in tools and nothing else.
[[nodiscard]] ToolCatalog builtin_tool_catalog();

// The declarative map's entry of a `tools/<name>.yml`: its definition, and its
// flags with absent as false.
[[nodiscard]] DeclarativeTool declarative_tool(const config::ToolConfig& config);

}  // namespace kavo::engine::tools
