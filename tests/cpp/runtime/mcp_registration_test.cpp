/*
 * Checks how register_mcp_tools turns the tools listed by MCP servers into catalogue entries. An
 * entry's id is "mcp__", the server's name, "__" and the tool's name, and the first test feeds in
 * names that break this scheme or collide. The second test reads back the entries to see which
 * values come from the tool, which from its server and which are defaults.
 */
#include <gtest/gtest.h>

#include "config/tool.hpp"
#include "runtime/tool_registration.hpp"

namespace kavo::runtime {
namespace {

// Without a schema argument the tool carries JSON null, which registration replaces by an empty
// object schema.
mcp::McpTool tool(std::string name, std::optional<std::string> description = std::nullopt,
                  nlohmann::json schema = nullptr) {
  return {std::move(name), std::move(description), std::move(schema)};
}

// Approval is one flag for the whole server, while no_resume lists single tools by the names the
// server gives them.
mcp::McpServerTools server(std::vector<mcp::McpTool> tools, bool approval = false,
                           std::set<std::string> no_resume = {}) {
  return {std::move(tools), approval, std::move(no_resume)};
}

// The outcome of registering `input` on a catalogue of the built-ins plus one
// declarative tool named "mcp__fs__taken": the error, or the MCP ids in order.
std::string registered(const std::map<std::string, mcp::McpServerTools>& input) {
  // Each call starts from a fresh catalogue, so a collision comes from the case's own input or
  // from the tool inserted here.
  auto catalog = engine::tools::builtin_tool_catalog();
  config::ToolConfig taken;
  taken.name = "mcp__fs__taken";
  catalog.insert_declarative(taken.name, engine::tools::declarative_tool(taken));
  auto done = register_mcp_tools(catalog, input);
  if (!done) return "error: " + done.error();
  std::string ids;
  for (const auto& [id, entry] : catalog.mcp()) ids += (ids.empty() ? "" : " ") + id;
  return ids;
}

// Only a double underscore inside a name is refused. A single one at its edge is kept, so "_a" on
// "fs" becomes "mcp__fs___a" with three in a row. A server without tools registers nothing and is
// no error.
TEST(RegisterMcpTools, NamesAreCheckedAndMayStandForOneToolOnly) {
  const struct {
    std::map<std::string, mcp::McpServerTools> input;
    const char* outcome;
  } cases[] = {
      {{{"fs", server({tool("read"), tool("write")})}}, "mcp__fs__read mcp__fs__write"},
      {{{"fs", server({tool("_a"), tool("a_")})}}, "mcp__fs___a mcp__fs__a_"},
      {{{"fs", server({tool("a__b")})}},
       "error: mcp tool 'a__b': segment 'a__b' contains '__' (reserved separator)"},
      {{{"fs", server({tool("")})}}, "error: mcp tool '': empty segment"},
      {{{"", server({tool("x")})}}, "error: mcp server name: empty segment"},
      {{{"a__b", server({tool("x")})}},
       "error: mcp server name: segment 'a__b' contains '__' (reserved separator)"},
      {{{"fs", server({tool("read"), tool("read")})}},
       "error: mcp tool id 'mcp__fs__read' collides with existing entry"},
      {{{"fs", server({tool("taken")})}},
       "error: mcp tool id 'mcp__fs__taken' collides with existing entry"},
      {{{"fs", server({})}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(registered(c.input), c.outcome);
}

TEST(RegisterMcpTools, EntriesCarryTheServersFlagsAndADefaultSchema) {
  auto catalog = engine::tools::builtin_tool_catalog();
  const nlohmann::json schema = {{"type", "object"}, {"required", {"path"}}};
  // "write" has neither description nor schema, to show the defaults. "web" leaves both flags off,
  // to show that the flags of "fs" stay with its own tools.
  auto done = register_mcp_tools(
      catalog, {{"fs", server({tool("read", "Reads", schema), tool("write")}, true, {"read"})},
                {"web", server({tool("get", "")})}});
  ASSERT_TRUE(done) << done.error();
  const auto& mcp = catalog.mcp();
  const auto& read = mcp.at("mcp__fs__read");
  EXPECT_EQ(read.server, "fs");
  EXPECT_EQ(read.tool, "read");
  EXPECT_EQ(read.head.definition.name, "mcp__fs__read");
  EXPECT_EQ(read.head.definition.description, "Reads");
  EXPECT_EQ(read.head.definition.parameters, schema);
  EXPECT_TRUE(read.head.requires_approval);
  EXPECT_TRUE(read.head.no_resume);
  const auto& write = mcp.at("mcp__fs__write");
  EXPECT_EQ(write.head.definition.description, "");
  // The text can be compared because nlohmann::json keeps object keys sorted, so "properties"
  // comes before "type".
  EXPECT_EQ(write.head.definition.parameters.dump(), R"({"properties":{},"type":"object"})");
  EXPECT_TRUE(write.head.requires_approval);
  // The server lists only "read" as no_resume, so "write" stays resumable although it shares the
  // approval flag.
  EXPECT_FALSE(write.head.no_resume);
  EXPECT_FALSE(mcp.at("mcp__web__get").head.requires_approval);
  EXPECT_TRUE(catalog.requires_approval("mcp__fs__write"));
}

}  // namespace
}  // namespace kavo::runtime
