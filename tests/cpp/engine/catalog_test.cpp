/*
 * Checks the tool catalog and the intentions it makes from tool calls. builtin_tool_catalog
 * supplies the built-in tools, and declarative, MCP and Python tools are inserted into maps of
 * their own. Lookups by name answer for the definition, the approval flag and the no_resume flag,
 * while to_intention turns a name and its raw JSON arguments into a typed Intention. serialize
 * then writes an Intention as JSON text, whose exact form is held fixed here.
 */
#include "engine/tools/catalog.hpp"

#include <gtest/gtest.h>

#include "util/json/value_text.hpp"

namespace kavo::engine::tools {
namespace {

using config::HttpImplementation;
using config::ShellImplementation;
using config::ToolConfig;

// Builds a declarative shell tool that requires approval and leaves no_resume unset. Tests that
// need other settings change the returned config.
ToolConfig shell_tool(std::string name, std::string command_template,
                      std::optional<std::uint64_t> timeout = std::nullopt) {
  return ToolConfig{.name = std::move(name),
                    .description = "d",
                    .parameters = nlohmann::json::object(),
                    .requires_approval = true,
                    .no_resume = std::nullopt,
                    .implementation = {ShellImplementation{std::move(command_template), timeout}}};
}

TEST(BuiltinCatalog, DefinitionsAreByteExact) {
  const auto catalog = builtin_tool_catalog();
  struct Case {
    const char* name;
    const char* description;
    const char* parameters;
  };
  // The parameter schemas are compared as text, so key order matters: object keys are sorted, with
  // properties before required before type. Arrays keep their own order, which is why write_file
  // lists path before content under required although its properties are sorted the other way.
  const Case cases[] = {
      {"execute_shell_command", "Execute a shell command on the host",
       R"j({"properties":{"command":{"description":"The shell command to run","type":"string"},)j"
       R"j("timeout_secs":{"description":"Timeout in seconds (default 30)","type":"integer"}},)j"
       R"j("required":["command"],"type":"object"})j"},
      {"write_file", "Write content to a file",
       R"j({"properties":{"content":{"description":"File content to write","type":"string"},)j"
       R"j("path":{"description":"Relative path from project root","type":"string"}},)j"
       R"j("required":["path","content"],"type":"object"})j"},
      {"read_file", "Read a file's contents",
       R"j({"properties":{"path":{"description":"Relative path from project root","type":"string"}},)j"
       R"j("required":["path"],"type":"object"})j"},
      {"write_memory", "Store a key-value pair in the agent's memory",
       R"j({"properties":{"content":{"description":"Content to store","type":"string"},)j"
       R"j("key":{"description":"Memory key","type":"string"}},"required":["key","content"],"type":"object"})j"},
      {"spawn_sub_agent", "Spawn a sub-agent to handle a subtask",
       R"j({"properties":{"name":{"description":"Sub-agent name","type":"string"},)j"
       R"j("task":{"description":"Task description for the sub-agent","type":"string"}},)j"
       R"j("required":["name","task"],"type":"object"})j"},
  };
  // The loop below looks up only the names in the table, so this size check is what notices a
  // built-in tool that was added without a row.
  ASSERT_EQ(catalog.builtin().size(), std::size(cases));
  EXPECT_TRUE(catalog.declarative().empty() && catalog.mcp().empty() && catalog.python().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto definition = catalog.definition(c.name);
    // The definition is optional and is dereferenced on the next lines, so a missing one must end
    // the test here.
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->name, c.name);
    EXPECT_EQ(definition->description, c.description);
    EXPECT_EQ(util::json_value_text(definition->parameters), c.parameters);
    EXPECT_FALSE(catalog.requires_approval(c.name));
    EXPECT_FALSE(catalog.no_resume(c.name));
  }
}

TEST(BuiltinCatalog, ExtractorsReadStringMembersAndNeverFail) {
  const auto catalog = builtin_tool_catalog();
  struct Case {
    const char* tool;
    const char* arguments;
    Intention expected;
  };
  // A bad member costs only its own value. A timeout of 5.5, -1 or "5" becomes nullopt while the
  // command ls is kept, and 18446744073709551615, the largest 64-bit unsigned value, is still
  // accepted. A string member that is missing or has another type becomes empty text, as do all
  // members when the arguments are not an object.
  const Case cases[] = {
      {"execute_shell_command", R"j({"command":"ls","timeout_secs":5})j",
       ExecuteShellCommand{"ls", 5}},
      {"execute_shell_command", R"j({"command":"ls","timeout_secs":5.5})j",
       ExecuteShellCommand{"ls", std::nullopt}},
      {"execute_shell_command", R"j({"command":"ls","timeout_secs":-1})j",
       ExecuteShellCommand{"ls", std::nullopt}},
      {"execute_shell_command", R"j({"command":"ls","timeout_secs":"5"})j",
       ExecuteShellCommand{"ls", std::nullopt}},
      {"execute_shell_command", R"j({"command":"ls","timeout_secs":18446744073709551615})j",
       ExecuteShellCommand{"ls", 18446744073709551615u}},
      {"execute_shell_command", R"j({"command":7})j", ExecuteShellCommand{"", std::nullopt}},
      {"write_file", "not json", WriteFile{"", ""}},
      {"write_file", R"j(["a.txt","x"])j", WriteFile{"", ""}},
      {"write_file", R"j({"path":"a.txt","content":"x"})j", WriteFile{"a.txt", "x"}},
      {"read_file", R"j({"path":null})j", ReadFile{""}},
      {"write_memory", R"j({"key":"k","content":"v"})j", WriteMemory{"k", "v"}},
      {"spawn_sub_agent", R"j({"name":"n","task":"t"})j", SpawnSubAgent{"n", "t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    EXPECT_EQ(catalog.to_intention(c.tool, c.arguments), c.expected);
  }
}

TEST(ToolCatalog, LookupsFollowTheMapOrderAndUnknownNamesAreCustomCalls) {
  auto catalog = builtin_tool_catalog();
  catalog.insert_declarative("search",
                             declarative_tool(shell_tool("search", "grep ${args.q} .", 7)));
  // Starts from the shell helper to get the common fields, then replaces the implementation with
  // an HTTP one. Clearing requires_approval tests the unset case, which reads back as false below.
  auto http = shell_tool("fetch", "");
  HttpImplementation get;
  get.url = "https://x/${args.q}";
  http.implementation = {get};
  http.requires_approval = std::nullopt;
  http.no_resume = true;
  catalog.insert_declarative("fetch", declarative_tool(http));
  McpTool mcp_tool{.head = {}, .server = "fs", .tool = "read"};
  mcp_tool.head.definition.name = "mcp__fs__read";
  mcp_tool.head.requires_approval = true;
  catalog.insert_mcp("mcp__fs__read", mcp_tool);
  // A name in two maps is the build's error; the lookup still answers from the first.
  PythonTool python_tool;
  // The built-in read_file needs no approval, so setting the flag on this namesake shows which map
  // answered. If the Python entry won, requires_approval("read_file") would return true.
  python_tool.head.requires_approval = true;
  catalog.insert_python("read_file", python_tool);

  EXPECT_EQ(catalog.map_of("read_file"), ToolMap::builtin);
  EXPECT_FALSE(catalog.requires_approval("read_file"));
  EXPECT_EQ(catalog.map_of("mcp__fs__read"), ToolMap::mcp);
  EXPECT_TRUE(catalog.requires_approval("mcp__fs__read"));
  EXPECT_TRUE(catalog.requires_approval("search"));
  EXPECT_FALSE(catalog.requires_approval("fetch"));
  EXPECT_TRUE(catalog.no_resume("fetch"));
  // A name found in no map gives false for both flags and an empty definition, so callers have to
  // treat an unknown tool as a case of its own.
  EXPECT_FALSE(catalog.requires_approval("nope"));
  EXPECT_FALSE(catalog.no_resume("nope"));
  EXPECT_FALSE(catalog.definition("nope"));

  const std::string args = R"j({"q":"it's; rm -rf /"})j";
  // The configured template "grep ${args.q} ." is filled while the intention is made. The value
  // it's; rm -rf / becomes one quoted word, so its semicolon cannot start a second command, and
  // the timeout of 7 comes from the tool config, not from the arguments.
  EXPECT_EQ(catalog.to_intention("search", args),
            Intention(ExecuteShellCommand{R"j(grep 'it'\''s; rm -rf /' .)j", 7}));
  // Being declarative is not enough to become a shell command: fetch has an HTTP implementation
  // and so ends as a custom call, like the MCP tool and the unknown name. The arguments are passed
  // on as the original text.
  for (const char* custom : {"fetch", "mcp__fs__read", "nope"}) {
    EXPECT_EQ(catalog.to_intention(custom, args), Intention(CallCustomTool{custom, args}));
  }
}

TEST(Intention, SerializeWritesTypeThenDataWithFieldsInOrder) {
  struct Case {
    Intention intention;
    const char* tag;
    const char* json;
  };
  // Unlike the parameter schemas, this JSON does not sort its keys: type comes before data, and
  // path before content. An absent timeout is written as null instead of being left out. The
  // arguments of a custom tool are a JSON string, not a nested object, so their quotes are
  // escaped.
  const Case cases[] = {
      {ExecuteShellCommand{"ls", std::nullopt}, "execute_shell_command",
       R"j({"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":null}})j"},
      {ExecuteShellCommand{"ls", 30}, "execute_shell_command",
       R"j({"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":30}})j"},
      {WriteFile{"a", "b"}, "write_file",
       R"j({"type":"WriteFile","data":{"path":"a","content":"b"}})j"},
      {ReadFile{"a"}, "read_file", R"j({"type":"ReadFile","data":{"path":"a"}})j"},
      {WebSearch{"q"}, "web_search", R"j({"type":"WebSearch","data":{"query":"q"}})j"},
      {WebScrape{"u"}, "web_scrape", R"j({"type":"WebScrape","data":{"url":"u"}})j"},
      {WriteMemory{"k", "v"}, "write_memory",
       R"j({"type":"WriteMemory","data":{"key":"k","content":"v"}})j"},
      {SpawnSubAgent{"n", "t"}, "spawn_sub_agent",
       R"j({"type":"SpawnSubAgent","data":{"name":"n","task":"t"}})j"},
      {CallCustomTool{"t", R"j({"a":1})j"}, "call_custom_tool",
       R"j({"type":"CallCustomTool","data":{"tool_name":"t","arguments":"{\"a\":1}"}})j"},
  };
  for (const auto& c : cases) {
    // The tag is a separate snake_case name, not the type value in the JSON: ReadFile has the tag
    // read_file but serializes with "type":"ReadFile".
    EXPECT_EQ(c.intention.kind_tag(), c.tag);
    EXPECT_EQ(serialize(c.intention), c.json);
  }
}

}  // namespace
}  // namespace kavo::engine::tools
