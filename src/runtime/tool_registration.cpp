#include "runtime/tool_registration.hpp"

namespace kavo::runtime {

std::expected<void, std::string> register_declarative_tools(engine::tools::ToolCatalog& catalog,
                                                            const config::ToolMap& tools) {
  for (const auto& [name, tool] : tools) {
    if (catalog.builtin().contains(name)) {
      return std::unexpected("declarative tool '" + name +
                             "' collides with built-in tool of the same name");
    }
    auto entry = engine::tools::declarative_tool(tool);
    entry.head.definition.name = name;
    catalog.insert_declarative(name, std::move(entry));
  }
  return {};
}

std::expected<void, std::string> register_python_tools(engine::tools::ToolCatalog& catalog,
                                                       const std::filesystem::path& root,
                                                       config::PythonToolDiscovery& discovery) {
  auto found = discovery.discover_tools(root);
  for (auto& tool : found.tools) {
    if (catalog.contains(tool.name)) {
      return std::unexpected("python tool '" + tool.name + "' (from " + tool.source_path.string() +
                             ") collides with an existing tool");
    }
    engine::tools::PythonTool entry;
    entry.head = {std::move(tool.definition), tool.requires_approval, tool.no_resume};
    entry.file = tool.source_path.string();
    entry.intention = std::move(tool.intention);
    entry.callable = std::move(tool.callable);
    catalog.insert_python(tool.name, std::move(entry));
  }
  return {};
}

}  // namespace kavo::runtime
