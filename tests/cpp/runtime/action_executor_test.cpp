#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/tools/run_memory.hpp"
#include "engine/tools/tool_outcome_print.hpp"
#include "runtime/action_executor.hpp"
#include "runtime_fixture.hpp"

namespace kavo::runtime {
namespace {

using namespace std::chrono_literals;
namespace tools = engine::tools;

// Records what reached it and answers with a fixed outcome.
class FakeMcp final : public McpToolCaller {
 public:
  boost::asio::awaitable<ToolOutcome> call(std::string name, const tools::McpTool& entry,
                                           std::string arguments) override {
    calls.push_back(name + " " + entry.server + "/" + entry.tool + " " + arguments);
    co_return ToolOutcome::success("mcp answered");
  }
  std::vector<std::string> calls;
};

class FakePython final : public PythonToolCaller {
 public:
  ToolOutcome call(const tools::ToolCatalogPtr&, const std::string& name,
                   const nlohmann::json& arguments) const override {
    if (name == "explodes") throw std::runtime_error("boom");
    if (name == "fails") return ToolOutcome::failure("python tool 'fails' raised: ValueError: no");
    return ToolOutcome::success("python " + name + " got " + arguments.dump());
  }
};

tools::DeclarativeTool shell_tool(std::string name, std::string command_template,
                                  std::optional<std::uint64_t> timeout = std::nullopt) {
  config::ToolConfig tool;
  tool.name = name;
  tool.description = "d";
  tool.parameters = nlohmann::json::object();
  tool.implementation.value = config::ShellImplementation{std::move(command_template), timeout};
  return tools::declarative_tool(tool);
}

class ActionExecutorTest : public testing::StoreBusFixture {
 public:
  void SetUp() override {
    StoreBusFixture::SetUp();
    auto catalog = std::make_shared<tools::ToolCatalog>(tools::builtin_tool_catalog());
    catalog->insert_declarative("show", shell_tool("show", "printf '<%s>' ${args.v}"));
    catalog->insert_declarative(
        "values", shell_tool("values", "printf '%s ' ${args.a} ${args.b} ${args.c} ${args.d}"));
    catalog->insert_declarative("literal", shell_tool("literal", "echo '${args.x}'"));
    catalog->insert_declarative("fixed", shell_tool("fixed", "echo fixed"));
    // One name in several maps: the order of dispatch decides.
    catalog->insert_mcp("both", tools::McpTool{{}, "srv", "both"});
    catalog->insert_python("both", tools::PythonTool{});
    catalog->insert_python("py", tools::PythonTool{});
    catalog->insert_python("explodes", tools::PythonTool{});
    catalog->insert_python("fails", tools::PythonTool{});
    catalog->insert_declarative("py", shell_tool("py", "echo declarative"));
    catalog->insert_mcp("execute_shell_command", tools::McpTool{{}, "srv", "sh"});
    catalog->insert_mcp("mcp__srv__t", tools::McpTool{{}, "srv", "t"});
    catalog_ = catalog;
    mcp_ = std::make_shared<FakeMcp>();
    pool_ = ShellSessionPool::create({}, bus_, runtime_.executor(), ShellPoolTiming{60s, 5s});
    executor_ = make_action_executor({catalog_, pool_, mcp_, std::make_shared<FakePython>(), {}});
    context_.working_dir = dir_.string();
    context_.memory = tools::RunMemory::create(bus_);
    context_.stream_id = "pipeline-p-1";
  }

  ToolOutcome call(const std::string& name, const std::string& arguments,
                   std::optional<tools::Intention> judged = std::nullopt) {
    return run(executor_->execute(name, arguments, context_, std::move(judged)));
  }

  std::shared_ptr<const tools::ToolCatalog> catalog_;
  std::shared_ptr<FakeMcp> mcp_;
  ShellSessionPoolPtr pool_;
  ActionExecutorPtr executor_;
  tools::ToolCallContext context_;
};

TEST_F(ActionExecutorTest, ShellToolsAndTheirTexts) {
  const std::string note4000 = "...\n[truncated at 4000 chars]";
  const std::string note2000 = "...\n[truncated at 2000 chars]";
  std::string yes_head;
  while (yes_head.size() < 4000) yes_head += "y\n";
  // The lines from..to, one number each, as `seq` prints them.
  const auto lines = [](int from, int to) {
    std::string text;
    for (int n = from; n <= to; ++n) text += (n > from ? "\n" : "") + std::to_string(n);
    return text;
  };
  struct Case {
    std::string name;
    std::string arguments;
    ToolOutcome outcome;
  };
  const Case cases[] = {
      {"execute_shell_command", R"({"command":"echo hi"})", ToolOutcome::success("hi")},
      {"execute_shell_command", R"({"command":"true"})", ToolOutcome::success("(no output)")},
      {"execute_shell_command", R"({"command":"printf x >&2"})",
       ToolOutcome::success("(no output)")},
      // `exit` itself would end the pooled shell; a subshell's status is the command's.
      {"execute_shell_command", R"x({"command":"echo oops >&2; (exit 3)"})x",
       ToolOutcome::failure("exit code 3\nstdout: \nstderr: oops")},
      {"execute_shell_command", R"({"cmd":"true"})",
       ToolOutcome::failure("missing 'command' argument")},
      {"execute_shell_command", R"(["echo hi"])",
       ToolOutcome::failure("missing 'command' argument")},
      {"execute_shell_command", R"({"command":5})",
       ToolOutcome::failure("missing 'command' argument")},
      {"execute_shell_command", "",
       ToolOutcome::failure(
           "invalid tool arguments JSON: EOF while parsing a value at line 1 column 0")},
      // A negative or textual timeout means the default, so the command ends on its own.
      {"execute_shell_command", R"({"command":"sleep 0.2","timeout_secs":-1})",
       ToolOutcome::success("(no output)")},
      {"execute_shell_command", R"({"command":"sleep 0.2","timeout_secs":"0"})",
       ToolOutcome::success("(no output)")},
      {"execute_shell_command", R"({"command":"head -c 5000 /dev/zero | tr '\\0' a"})",
       ToolOutcome::success(std::string(4000, 'a') + note4000)},
      // A three-byte character across byte 4000 is left out whole.
      {"execute_shell_command",
       R"({"command":"head -c 3999 /dev/zero | tr '\\0' a; printf '\\342\\202\\254zz'"})",
       ToolOutcome::success(std::string(3999, 'a') + note4000)},
      {"execute_shell_command", R"({"command":"head -c 3000 /dev/zero | tr '\\0' e >&2; false"})",
       ToolOutcome::failure("exit code 1\nstdout: \nstderr: " + std::string(2000, 'e') + note2000)},
      // Declarative shell tools: each value one shell word, and a missing one left as written.
      {"show", R"({"v":"a b; echo pwned"})", ToolOutcome::success("<a b; echo pwned>")},
      {"values", R"({"a":5,"b":true,"c":[1, 2],"d":null})",
       ToolOutcome::success("5 true [1,2] null")},
      // Arguments that are not JSON leave nothing to fill the placeholders with.
      {"literal", "not json",
       ToolOutcome::failure("invalid tool arguments JSON: expected ident at line 1 column 2")},
      {"literal", "",
       ToolOutcome::failure("invalid tool arguments JSON: EOF while parsing a value at line 1 "
                            "column 0")},
      {"fixed", "not json", ToolOutcome::success("fixed")},
      // A command that ends the shell fails with its status and what it wrote.
      {"execute_shell_command", R"x({"command":"echo oops >&2; exit 3"})x",
       ToolOutcome::failure("exit code 3\nstdout: \nstderr: oops")},
      // Of a long standard error, one that ends the shell shows the last whole
      // lines within 2000 bytes, where a shell's last words are, and no note (a
      // command that leaves its shell shows the first 2000 bytes, as above);
      // standard output is cut the usual way.
      {"execute_shell_command", R"x({"command":"seq 1 3000; seq 1 3000 >&2; exit 5"})x",
       ToolOutcome::failure("exit code 5\nstdout: " + lines(1, 527) + "\n" + note2000 +
                            "\nstderr: " + lines(2601, 3000))},
      // An expansion error ends the command at once with bash's message (in a
      // new shell, after the exit above: its command is on line 2).
      {"execute_shell_command", R"({"command":"echo ${a.b}"})",
       ToolOutcome::failure(
           "exit code 1\nstdout: \nstderr: /bin/bash: line 2: ${a.b}: bad substitution")},
      // Output far beyond what is kept: the same cut and note.
      {"execute_shell_command", R"({"command":"yes | head -c 5000000"})",
       ToolOutcome::success(yes_head + note4000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.arguments);
    EXPECT_EQ(call(c.name, c.arguments), c.outcome);
  }
}

TEST_F(ActionExecutorTest, AJudgedShellCommandRunsAsJudged) {
  // The intention's command, not a new rendering of the template, reaches the shell.
  const std::string judged = "printf '%s' \"$(cat <<'EOF'\n  two  spaces \\ and $HOME\nEOF\n)\"";
  EXPECT_EQ(call("show", R"({"v":"ignored"})", tools::ExecuteShellCommand{judged, 7}),
            ToolOutcome::success("  two  spaces \\ and $HOME"));
  // The judged timeout holds too. (The shell reports the signalled child on
  // standard error, which the text carries after "stderr: ".)
  auto slow = call("show", R"({"v":"slow"})", tools::ExecuteShellCommand{"echo part; sleep 5", 0});
  EXPECT_FALSE(slow.ok());
  EXPECT_TRUE(slow.text.starts_with("command timed out after 0s\nstdout: part\nstderr: "))
      << slow.text;
  // An intention of another kind changes nothing.
  EXPECT_EQ(call("show", R"({"v":"x"})", tools::CallCustomTool{"show", "{}"}),
            ToolOutcome::success("<x>"));
}

TEST_F(ActionExecutorTest, DispatchOrderAndTheOtherKinds) {
  struct Case {
    std::string name;
    std::string arguments;
    ToolOutcome outcome;
  };
  const Case cases[] = {
      {"execute_shell_command", R"({"command":"echo builtin"})", ToolOutcome::success("builtin")},
      {"both", "{}", ToolOutcome::success("mcp answered")},
      {"mcp__srv__t", R"({"a":1})", ToolOutcome::success("mcp answered")},
      {"py", R"({"k":"v"})", ToolOutcome::success(R"(python py got {"k":"v"})")},
      {"py", "  \n ", ToolOutcome::success("python py got {}")},
      {"py", "[1]", ToolOutcome::success("python py got [1]")},
      {"py", "{bad",
       ToolOutcome::failure(
           "python tool 'py' invalid arguments json: key must be a string at line 1 "
           "column 2")},
      {"explodes", "{}", ToolOutcome::failure("python tool 'explodes' join: boom")},
      {"fails", "{}", ToolOutcome::failure("python tool 'fails' raised: ValueError: no")},
      {"spawn_sub_agent", R"({"name":"n","task":"t"})",
       ToolOutcome::failure("unknown built-in tool: spawn_sub_agent")},
      {"write_memory", R"({"key":"k","content":"v"})",
       ToolOutcome::success("Stored memory key 'k'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.arguments);
    EXPECT_EQ(call(c.name, c.arguments), c.outcome);
  }
  EXPECT_EQ(mcp_->calls,
            (std::vector<std::string>{"both srv/both {}", R"(mcp__srv__t srv/t {"a":1})"}));

  auto without_mcp = make_action_executor({catalog_, pool_, nullptr, nullptr, {}});
  EXPECT_EQ(run(without_mcp->execute("mcp__srv__t", "{}", context_)),
            ToolOutcome::failure("mcp tool 'mcp__srv__t' called but no registry configured"));
}

}  // namespace
}  // namespace kavo::runtime
