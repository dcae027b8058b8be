/*
 * Stores tools in four separate maps and answers questions about a name by trying them in a fixed
 * order, so a name held by two maps resolves to the earlier one. The definition and flag queries
 * all go through find, while map_of and to_intention walk the maps themselves; a change to the
 * order has to be made in all three. Registration only inserts or replaces within one map, and
 * to_intention turns a call's argument text into what the orchestrator acts on.
 */
#include "engine/tools/catalog.hpp"

#include "engine/tools/args_template.hpp"

namespace kavo::engine::tools {

std::string_view tool_map_word(ToolMap map) {
  switch (map) {
    case ToolMap::builtin:
      return "builtin";
    case ToolMap::declarative:
      return "declarative";
    case ToolMap::mcp:
      return "mcp";
    case ToolMap::python:
      return "python";
  }
  // Reached only by a value outside the four enumerators; the switch has no default, so the
  // function still needs a return here.
  return "builtin";
}

void ToolCatalog::register_builtin(std::string name, std::string description,
                                   nlohmann::json parameters, IntentionExtractor extractor) {
  // The name is copied into the definition because it is moved into the map key afterwards; moving
  // it here would leave the key without its text.
  BuiltinTool tool{.head = {.definition = {.name = name,
                                           .description = std::move(description),
                                           .parameters = std::move(parameters)}},
                   .extractor = std::move(extractor)};
  builtin_.insert_or_assign(std::move(name), std::move(tool));
}

void ToolCatalog::insert_declarative(std::string name, DeclarativeTool tool) {
  declarative_.insert_or_assign(std::move(name), std::move(tool));
}

void ToolCatalog::insert_mcp(std::string id, McpTool tool) {
  mcp_.insert_or_assign(std::move(id), std::move(tool));
}

void ToolCatalog::insert_python(std::string name, PythonTool tool) {
  python_.insert_or_assign(std::move(name), std::move(tool));
}

std::optional<ToolMap> ToolCatalog::map_of(std::string_view name) const {
  if (builtin_.contains(name)) return ToolMap::builtin;
  if (declarative_.contains(name)) return ToolMap::declarative;
  if (mcp_.contains(name)) return ToolMap::mcp;
  if (python_.contains(name)) return ToolMap::python;
  return std::nullopt;
}

// The pointer leads into a map node, which stays in place when other names are inserted.
// Registering the same name in the same map again assigns over the entry it points to, and
// destroying the catalogue ends it.
const ToolCatalogEntry* ToolCatalog::find(std::string_view name) const {
  if (auto it = builtin_.find(name); it != builtin_.end()) return &it->second.head;
  if (auto it = declarative_.find(name); it != declarative_.end()) return &it->second.head;
  if (auto it = mcp_.find(name); it != mcp_.end()) return &it->second.head;
  if (auto it = python_.find(name); it != python_.end()) return &it->second.head;
  return nullptr;
}

std::optional<llm::ToolDefinition> ToolCatalog::definition(std::string_view name) const {
  const auto* entry = find(name);
  if (entry == nullptr) return std::nullopt;
  return entry->definition;
}

// False also covers an unknown name, so this answer alone does not show that the tool exists.
bool ToolCatalog::requires_approval(std::string_view name) const {
  const auto* entry = find(name);
  return entry != nullptr && entry->requires_approval;
}

bool ToolCatalog::no_resume(std::string_view name) const {
  const auto* entry = find(name);
  return entry != nullptr && entry->no_resume;
}

Intention ToolCatalog::to_intention(std::string_view name, std::string_view arguments) const {
  if (auto it = builtin_.find(name); it != builtin_.end()) return it->second.extractor(arguments);
  if (auto it = declarative_.find(name); it != declarative_.end()) {
    // get_if gives null for an implementation of another kind, such as http; the call then drops
    // to the last return and goes out as a CallCustomTool, like MCP and Python tools.
    if (const auto* shell =
            std::get_if<config::ShellImplementation>(&it->second.config.implementation.value)) {
      return ExecuteShellCommand{.command = declarative_shell_command(*shell, arguments),
                                 .timeout_secs = shell->timeout_secs};
    }
  }
  return CallCustomTool{.tool_name = std::string(name), .arguments = std::string(arguments)};
}

DeclarativeTool declarative_tool(const config::ToolConfig& config) {
  return DeclarativeTool{.head = {.definition = {.name = config.name,
                                                 .description = config.description,
                                                 .parameters = config.parameters},
                                  .requires_approval = config.requires_approval.value_or(false),
                                  .no_resume = config.no_resume.value_or(false)},
                         .config = config};
}

}  // namespace kavo::engine::tools
