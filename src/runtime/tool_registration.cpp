/*
 * Turns three kinds of tool description into catalogue entries and refuses clashing names. Each
 * function inserts an entry before it checks the next, so an error leaves the earlier inserts in
 * place. The checks differ in width: declarative tools look only at built-ins, MCP ids at
 * everything but Python entries, Python tools at the whole catalogue.
 */
#include "runtime/tool_registration.hpp"

#include "mcp/names.hpp"

namespace kavo::runtime {

std::expected<void, std::string> register_declarative_tools(engine::tools::ToolCatalog& catalog,
                                                            const config::ToolMap& tools) {
  for (const auto& [name, tool] : tools) {
    if (catalog.builtin().contains(name)) {
      return std::unexpected("declarative tool '" + name +
                             "' collides with built-in tool of the same name");
    }
    auto entry = engine::tools::declarative_tool(tool);
    // The map key is the tool's name, whatever the conversion put there.
    entry.head.definition.name = name;
    catalog.insert_declarative(name, std::move(entry));
  }
  return {};
}

nlohmann::json default_mcp_parameters() {
  return {{"properties", nlohmann::json::object()}, {"type", "object"}};
}

std::expected<void, std::string> register_mcp_tools(
    engine::tools::ToolCatalog& catalog,
    const std::map<std::string, mcp::McpServerTools>& server_tools) {
  using engine::tools::ToolMap;
  for (const auto& [server, listed] : server_tools) {
    // Checked before the tools, so a bad server name fails even with an empty tool list.
    if (auto error = mcp::mcp_segment_error(server))
      return std::unexpected("mcp server name: " + *error);
    for (const auto& tool : listed.tools) {
      if (auto error = mcp::mcp_segment_error(tool.name))
        return std::unexpected("mcp tool '" + tool.name + "': " + *error);
      std::string id = mcp::mcp_tool_id(server, tool.name);
      // A second tool of the same name on one server yields the same id and stops here, as the
      // first is already in the catalogue.
      if (const auto taken = catalog.map_of(id); taken && *taken != ToolMap::python)
        return std::unexpected("mcp tool id '" + id + "' collides with existing entry");
      engine::tools::McpTool entry;
      entry.head.definition.name = id;
      entry.head.definition.description = tool.description.value_or("");
      entry.head.definition.parameters =
          tool.input_schema.is_null() ? default_mcp_parameters() : tool.input_schema;
      // Approval is set for the whole server, no_resume per tool, looked up by its bare name and
      // not by the id.
      entry.head.requires_approval = listed.requires_approval;
      entry.head.no_resume = listed.no_resume.contains(tool.name);
      entry.server = server;
      entry.tool = tool.name;
      catalog.insert_mcp(std::move(id), std::move(entry));
    }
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
    // The name is still intact here: only the definition, intention and callable were moved out.
    catalog.insert_python(tool.name, std::move(entry));
  }
  return {};
}

}  // namespace kavo::runtime
