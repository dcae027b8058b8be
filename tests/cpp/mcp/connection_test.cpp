/*
 * Drives MCP connections against real child processes, from spawning through tool calls to
 * shutdown, and checks the readers that turn JSON into tool lists and call results. Each
 * connection test hands a coroutine to the fixture's run, which fails after its limit instead of
 * hanging. Inside those coroutines a failed check is an EXPECT followed by co_return, because the
 * ASSERT macros use a plain return, which a coroutine may not contain. Process ids are carried out
 * of the coroutine so that the child's end can be checked afterwards.
 */
#include "mcp/connection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "mcp/records.hpp"
#include "mcp_fixture.hpp"

namespace kavo::mcp {
namespace {

using namespace std::chrono_literals;
using testing::McpFixture;

class ConnectionTest : public McpFixture {};

// Success is turned into text as well, so comparing with an expected error also fails, readably,
// when the connect unexpectedly succeeds.
std::string error_text(const std::expected<McpConnectionPtr, McpError>& connected) {
  return connected ? "connected" : connected.error().message();
}

TEST_F(ConnectionTest, TheChildSeesOnlyItsConfiguredEnvironmentAndPath) {
  const std::string parent_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // PATH is filled in from the parent only when the configuration lacks it. An empty PATH counts
  // as configured and stays empty, and names are case-sensitive: "Path" does not stand in for
  // "PATH", so the third child sees both.
  const struct {
    std::map<std::string, std::string> env;
    nlohmann::json expected;
  } cases[] = {
      {{}, {{"PATH", parent_path}}},
      {{{"PATH", ""}, {"A", "1"}}, {{"PATH", ""}, {"A", "1"}}},
      {{{"Path", "x"}}, {{"Path", "x"}, {"PATH", parent_path}}},
  };
  for (const auto& c : cases) {
    auto p = params(testing::everything_server());
    p.env = c.env;
    // The captures live in the lambda object, not in the coroutine. Calling it in place is sound
    // because the temporary lasts until the full expression ends, and run has finished the
    // coroutine by then.
    auto environment = run([&]() -> asio::awaitable<nlohmann::json> {
      auto connection = co_await McpConnection::connect(p);
      EXPECT_TRUE(connection) << error_text(connection);
      if (!connection) co_return nullptr;
      auto result = co_await (*connection)->call_tool("get-env", nlohmann::json::object());
      // Shut down before the result is examined, so the child is stopped even when the call
      // failed.
      co_await (*connection)->shutdown(2s);
      EXPECT_TRUE(result && result->content.size() == 1);
      // The null returned here matches none of the expected objects, so the comparison outside
      // fails too.
      if (!result || result->content.empty()) co_return nullptr;
      co_return nlohmann::json::parse(result->content[0]["text"].get<std::string>());
    }());
    EXPECT_EQ(environment, c.expected);
  }
}

TEST_F(ConnectionTest, StartFailuresNameTheirCause) {
  const struct {
    std::vector<std::string> command;
    const char* error;
  } cases[] = {
      {{}, "server config invalid: empty command"},
      {{"/nonexistent/server"}, "spawn failed: No such file or directory (os error 2)"},
      {{"no-such-program-anywhere"}, "spawn failed: No such file or directory (os error 2)"},
      // Exits before answering: the connect fails at once, not at the deadline.
      {testing::test_server({"--exit-at-start"}), "transport: transport closed"},
  };
  for (const auto& c : cases) {
    auto p = params(c.command);
    // Longer than the 300 seconds run allows: a connect that waited for its deadline after the
    // child's exit would fail the test.
    p.init_timeout = 1h;
    auto connected = run(McpConnection::connect(p));
    EXPECT_EQ(error_text(connected), c.error);
  }
  auto p = params({"/"});
  // Only the prefix is compared, as the system's reason for refusing a directory is left open.
  // Searching backwards from position 0 can match only at the start.
  EXPECT_EQ(error_text(run(McpConnection::connect(p))).rfind("spawn failed: ", 0), 0u);
}

TEST_F(ConnectionTest, AServerThatNeverAnswersTimesOutAndIsKilled) {
  const auto pid_file = dir_ / "pid";
  // The shell writes its own pid and then execs Node.js, which keeps that pid, so the file names
  // the server itself. The arguments after the script become $0 (the program) and $@ (its
  // arguments).
  auto p = params({"sh", "-c", "echo $$ > " + pid_file.string() + "; exec \"$0\" \"$@\"",
                   testing::node_program(), (testing::mcp_peers_dir() / "test_server.mjs").string(),
                   "--no-answer"});
  p.init_timeout = 300ms;
  auto connected = run(McpConnection::connect(p));
  EXPECT_EQ(error_text(connected), "transport: request timed out");
  const pid_t pid = std::stoi(testing::read_file(pid_file));
  // A zombie still counts as present, so the child must have been reaped as well as killed.
  EXPECT_TRUE(testing::process_gone(pid));
}

TEST_F(ConnectionTest, ListsAndCallsToolsWhileTheServerFloodsItsStandardError) {
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await McpConnection::connect(params(testing::test_server()));
    EXPECT_TRUE(connection) << error_text(connection);
    if (!connection) co_return;
    // 10 << 20 is 10485760 bytes, far more than a pipe holds, so the client has to keep draining
    // standard error for the server to write it all.
    auto spam = co_await (*connection)->call_tool("spam_stderr", {{"bytes", 10 << 20}});
    EXPECT_TRUE(spam && spam->content.size() == 1);
    auto tools = co_await (*connection)->list_tools();
    EXPECT_TRUE(tools);
    if (tools) {
      EXPECT_EQ(tools->size(), 11u);
      EXPECT_EQ(tools->front().name, "echo");
      EXPECT_EQ(tools->front().description, "Returns its text");
    }
    auto echo = co_await (*connection)->call_tool("echo", {{"text", "hi"}});
    EXPECT_TRUE(echo && !echo->is_error && echo->content[0]["text"] == "hi");
    // A tool that fails still returns a result, marked is_error; a JSON-RPC error, as in the next
    // call, arrives as the error side instead.
    auto failed = co_await (*connection)->call_tool("fail", nlohmann::json::object());
    EXPECT_TRUE(failed && failed->is_error);
    auto refused = co_await (*connection)->call_tool("rpc_error", nlohmann::json::object());
    EXPECT_EQ(refused ? "" : refused.error().message(),
              "transport: rpc error -32000: tool refused");
    // The server's own requests are answered: ping, and an unknown method refused.
    auto pinged = co_await (*connection)->call_tool("ping_client", nlohmann::json::object());
    EXPECT_TRUE(pinged && pinged->content[0]["text"] == "pong");
    auto unknown = co_await (*connection)->call_tool("ask_unknown", nlohmann::json::object());
    EXPECT_TRUE(unknown && unknown->content[0]["text"] == "refused -32601");
    // The hour exceeds run's limit, so this passes only if the server exits by itself.
    co_await (*connection)->shutdown(1h);
  }());
}

TEST_F(ConnectionTest, ShutdownEndsInTheServersOwnExitOrInAKill) {
  // A server that exits when its input closes: the shutdown returns without
  // waiting for the (endless) grace period.
  pid_t own_exit = 0;
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await McpConnection::connect(params(testing::test_server()));
    EXPECT_TRUE(connection) << error_text(connection);
    if (!connection) co_return;
    own_exit = (*connection)->pid();
    co_await (*connection)->shutdown(1h);
    co_await (*connection)->shutdown(1h);  // the second returns at once
    // A call on a closed connection must return a transport error rather than wait for an answer.
    auto after = co_await (*connection)->call_tool("echo", {{"text", "x"}});
    EXPECT_TRUE(!after && after.error().kind() == McpError::Kind::Transport);
  }());
  EXPECT_TRUE(testing::process_gone(own_exit, 1s));

  // If the connect fails this stays 0, and signalling pid 0 addresses the test's own process
  // group, so process_gone returns false and the test fails.
  pid_t killed = 0;
  run([&]() -> asio::awaitable<void> {
    auto connection =
        co_await McpConnection::connect(params(testing::test_server({"--ignore-stdin-close"})));
    EXPECT_TRUE(connection) << error_text(connection);
    if (!connection) co_return;
    killed = (*connection)->pid();
    // This server ignores its closed input, so the 200 ms run out and the kill follows.
    co_await (*connection)->shutdown(200ms);
  }());
  EXPECT_TRUE(testing::process_gone(killed, 1s));
}

TEST(McpRecords, ToolListsAndCallResultsAreReadWhole) {
  // Outcomes read name:description:schema, with "-" for no description and null for no schema.
  // Unknown fields such as x are ignored, and a null description equals a missing one.
  const struct {
    const char* tools;
    const char* outcome;
  } lists[] = {
      {R"([{"name":"a","description":"d","inputSchema":{"type":"object"},"x":1},{"name":"b"}])",
       "a:d:{\"type\":\"object\"} b:-:null"},
      {R"([{"name":"a","description":null}])", "a:-:null"},
      {R"([{"description":"d"}])", "missing field `name`"},
      {R"([{"name":1}])", "invalid type: integer `1`, expected a string"},
      {R"([{"name":"a","description":5}])", "invalid type: integer `5`, expected a string"},
      {R"(null)", "invalid type: null, expected a sequence"},
      {R"({"name":"a"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : lists) {
    auto tools = read_mcp_tools(nlohmann::json::parse(c.tools));
    std::string shown;
    if (!tools) shown = tools.error();
    // On an error the fallback list is empty, so the text shown is the error alone.
    for (const auto& tool : tools.value_or(std::vector<McpTool>{})) {
      if (!shown.empty()) shown += " ";
      shown += tool.name + ":" + tool.description.value_or("-") + ":" + tool.input_schema.dump();
    }
    EXPECT_EQ(shown, c.outcome) << c.tools;
  }

  // A missing field takes its default, no content and false, but an explicit null is refused for
  // both.
  const struct {
    const char* result;
    const char* outcome;
  } results[] = {
      {R"({"content":[{"type":"text","text":"x"}],"isError":true,"y":1})", "1 true"},
      {R"({})", "0 false"},
      {R"({"isError":null})", "invalid type: null, expected a boolean"},
      {R"({"content":{}})", "invalid type: map, expected a sequence"},
      {R"({"content":null})", "invalid type: null, expected a sequence"},
      {R"("text")", "invalid type: string \"text\", expected struct McpCallResult"},
  };
  for (const auto& c : results) {
    auto result = read_mcp_call_result(nlohmann::json::parse(c.result));
    const std::string shown =
        result ? std::to_string(result->content.size()) + (result->is_error ? " true" : " false")
               : result.error();
    EXPECT_EQ(shown, c.outcome) << c.result;
  }
}

}  // namespace
}  // namespace kavo::mcp
