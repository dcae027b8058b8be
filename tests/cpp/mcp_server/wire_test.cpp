// The server's wire as a client sees it: lines in, exact lines out (or none).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "mcp_server/stdio_harness.hpp"
#include "mcp_server/wire.hpp"
#include "server_fixture.hpp"

namespace kavo::mcp_server {
namespace {

using testing::StdioHarness;

TEST(McpWireText, EachMessageKindKeepsItsKeyOrder) {
  struct Case {
    WireMessage message;
    std::string line;
  };
  // Responses are written as jsonrpc, id, then result or error, with code, message and data inside
  // an error; the server's own requests have their keys sorted, so "id" leads. Nested values are
  // sorted too. Error data that is not set leaves no member, whereas null params are still written
  // as null.
  const std::vector<Case> cases = {
      {result_response(7, share_json({{"b", 1}, {"a", 3.0}})),
       R"({"jsonrpc":"2.0","id":7,"result":{"a":3.0,"b":1}})"},
      {error_response("x", RpcError{-32602, "bad", nlohmann::json{{"z", nullptr}, {"k", 1}}}),
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32602,"message":"bad","data":{"k":1,"z":null}}})"},
      {error_response(nullptr, RpcError{-32700, "no data", std::nullopt}),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"no data"}})"},
      {ServerRequest{"kavo-srv-3", "elicitation/create", {{"message", "m"}}},
       R"({"id":"kavo-srv-3","jsonrpc":"2.0","method":"elicitation/create","params":{"message":"m"}})"},
      {Notification{"notifications/tasks/created", nullptr},
       R"({"jsonrpc":"2.0","method":"notifications/tasks/created","params":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_text(c.message), c.line + "\n");
}

// The member's text is cut from the raw line instead of being printed from a parsed number.
// 18446744073709551617 is 2^64 + 1, which neither a 64-bit integer nor a double can hold exactly,
// and -0 or 1.0e0 would lose their spelling. Only a direct member of an object `params` counts,
// not one nested deeper or beside `params`, and the last of a repeated key wins.
TEST(McpWireText, AParamsMemberKeepsTheDigitsTheClientWrote) {
  const struct {
    const char* line;
    std::optional<std::string> text;  // none: no such member
  } cases[] = {
      {R"({"method":"m","params":{"requestId":18446744073709551617}})", "18446744073709551617"},
      {R"({"params":{"a":[1,{"requestId":2}],"requestId": -0 },"method":"m"})", "-0"},
      {R"({"method":"m","params":{"requestId":"7"}})", R"("7")"},
      {R"({"method":"m","params":{"requestId":1.0e0}})", "1.0e0"},
      {R"({"method":"m","params":{"requestId":1,"requestId":2}})", "2"},
      {R"({"method":"m","params":{"other":1}})", std::nullopt},
      {R"({"method":"m","params":[1]})", std::nullopt},
      {R"({"method":"m","requestId":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto text = params_member_text(c.line, "requestId");
    EXPECT_EQ(text ? std::optional<std::string>(text->text) : std::nullopt, c.text) << c.line;
  }
}

// nested(2) gives "[[]]".
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Each case is followed by a ping with the id "end"; everything the server
// wrote up to that answer (and any answer the case itself was owed) is the
// case's output.
class McpWireLines : public ::testing::Test {
 protected:
  // One server serves the whole table of a test, so a line that ended it would make the later
  // cases fail. Its project has no pipelines, which makes any tool name unknown.
  void SetUp() override { harness_.start(testing::runtime_of(testing::project_of({}))); }

  // Reads until the closing ping is answered and `owed` other lines have come, because the ping's
  // answer may overtake one that the case is waiting for. With owed 0 it stops at the ping, yet
  // still returns anything written before it. If a line does not come, the loop ends and the
  // caller's comparison shows what is lacking.
  std::vector<std::string> exchange(const std::string& line, std::size_t owed) {
    harness_.write(line);
    harness_.write_line(R"({"jsonrpc":"2.0","id":"end","method":"ping"})");
    std::vector<std::string> seen;
    bool ended = false;
    while (!ended || seen.size() < owed) {
      auto next = harness_.read_line();
      if (!next) break;
      // Only the first such answer is the marker; a second one would be kept as output and fail
      // the case.
      if (*next == R"({"jsonrpc":"2.0","id":"end","result":{}})" && !ended) {
        ended = true;
      } else {
        seen.push_back(*next);
      }
    }
    return seen;
  }

  StdioHarness harness_;
};

TEST_F(McpWireLines, AnswersOrSilenceForEachKindOfLine) {
  struct Case {
    const char* name;
    std::string line;  // written as is: the case brings its own line end
    std::vector<std::string> out;
  };
  const std::string ping = R"("method":"ping")";
  // Malformed lines split three ways. Text that is not JSON gets -32700 with a null id. A field of
  // the wrong type or a repeated `method` gets -32600, also with a null id, even if the line had
  // one. A wrong or missing `jsonrpc` is answered under the request's own id, or not at all
  // without one. Columns count from 1 and point at the end of the offending token: in the numeric
  // method case the 5 is character 34. The 200 deep line is refused at its 128th bracket.
  const std::vector<Case> cases = {
      {"empty object", "{}\n", {}},
      {"empty array", "[]\n", {}},
      {"bare number", "5\n", {}},
      {"batch", "[{\"jsonrpc\":\"2.0\",\"id\":1," + ping + "}]\n", {}},
      {"blank line", "\n", {}},
      {"spaces only", "   \t \n", {}},
      {"crlf",
       "{\"jsonrpc\":\"2.0\",\"id\":1," + ping + "}\r\n",
       {R"({"jsonrpc":"2.0","id":1,"result":{}})"}},
      {"null id is a notification", "{\"jsonrpc\":\"2.0\",\"id\":null," + ping + "}\n", {}},
      {"true id",
       "{\"jsonrpc\":\"2.0\",\"id\":true," + ping + "}\n",
       {R"({"jsonrpc":"2.0","id":true,"result":{}})"}},
      {"float id",
       "{\"jsonrpc\":\"2.0\",\"id\":1.0," + ping + "}\n",
       {R"({"jsonrpc":"2.0","id":1.0,"result":{}})"}},
      {"negative id",
       "{\"jsonrpc\":\"2.0\",\"id\":-4," + ping + "}\n",
       {R"({"jsonrpc":"2.0","id":-4,"result":{}})"}},
      {"ids beyond 64 bits, negative zero and exponents come back as written",
       "{\"jsonrpc\":\"2.0\",\"id\": 18446744073709551616 ," + ping +
           "}\n"
           "{\"jsonrpc\":\"2.0\",\"id\":-0," +
           ping +
           "}\n"
           "{\"jsonrpc\":\"2.0\",\"id\":1e2," +
           ping +
           "}\n"
           "{\"id\":-1.50E+3," +
           ping + "}\n",
       {R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{}})",
        R"({"jsonrpc":"2.0","id":-0,"result":{}})", R"({"jsonrpc":"2.0","id":1e2,"result":{}})",
        R"({"jsonrpc":"2.0","id":-1.50E+3,"error":{"code":-32600,"message":"missing or wrong `jsonrpc` field"}})"}},
      {"string id",
       "{\"jsonrpc\":\"2.0\",\"id\":\"r\\u00e9\"," + ping + "}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":\"r\xc3\xa9\",\"result\":{}}"}},
      {"object id",
       "{\"jsonrpc\":\"2.0\",\"id\":{\"b\":[1],\"a\":null}," + ping + "}\n",
       {R"({"jsonrpc":"2.0","id":{"a":null,"b":[1]},"result":{}})"}},
      {"jsonrpc 1.0 with id",
       "{\"jsonrpc\":\"1.0\",\"id\":3," + ping + "}\n",
       {R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"missing or wrong `jsonrpc` field"}})"}},
      {"jsonrpc 1.0 without id", "{\"jsonrpc\":\"1.0\"," + ping + "}\n", {}},
      {"jsonrpc missing",
       "{\"id\":4," + ping + "}\n",
       {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"missing or wrong `jsonrpc` field"}})"}},
      {"jsonrpc as a number",
       "{\"jsonrpc\":2.0,\"id\":3," + ping + "}\n",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: invalid type: floating point `2.0`, expected a string at line 1 column 14"}})"}},
      {"numeric method",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":5}\n",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: invalid type: integer `5`, expected a string at line 1 column 34"}})"}},
      {"method given twice",
       "{\"jsonrpc\":\"2.0\",\"id\":1," + ping + "," + ping + "}\n",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: duplicate field `method` at line 1 column 48"}})"}},
      {"params keep the last of a repeated key",
       "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/"
       "call\",\"params\":{\"name\":1,\"name\":\"zz\"}}\n",
       {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"unknown tool `zz`"}})"}},
      {"not json",
       "nope\n",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid json: expected ident at line 1 column 2"}})"}},
      {"200 deep",
       nested(200) + "\n",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid json: recursion limit exceeded at line 1 column 128"}})"}},
      {"response without id", "{\"result\":1}\n", {}},
      {"response nobody waits for", "{\"id\":\"kavo-srv-9\",\"result\":1}\n", {}},
      {"unknown method",
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"Ping\"}\n",
       {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"unknown method `Ping`"}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = exchange(c.line, c.out.size());
    // Answers may come in another order than their requests, as in the case with four ids, so both
    // sides are sorted before comparing.
    std::sort(out.begin(), out.end());
    auto want = c.out;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(out, want);
  }
  // None of the lines above, malformed ones included, may end the server with an error.
  EXPECT_TRUE(harness_.finish().has_value());
}

TEST(McpWireEnd, InvalidUtf8EndsTheServerWithItsReadError) {
  StdioHarness harness;
  harness.start(testing::runtime_of(testing::project_of({})));
  harness.write_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // Waiting for this answer first proves that the server was serving before the bad byte arrived.
  EXPECT_EQ(harness.read_line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // The byte 0xff never occurs in valid UTF-8. Unlike text that is merely not JSON, which is
  // answered and passed over, it ends the server with an error.
  harness.write("{\"a\":\"\xff\"}\n");
  auto result = harness.finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "mcp serve: read error: stream did not contain valid UTF-8");
}

TEST(McpWireEnd, ALastLineWithoutLineFeedIsServed) {
  // Declared before the harness, so the runner's state outlives the server that calls it.
  testing::ScriptedRuns runs(
      [](const handlers::PipelineRunRequest&) { return testing::run_result("s", true, "ok"); });
  StdioHarness harness;
  testing::HarnessOptions options;
  options.run_pipeline = runs.runner();
  harness.start(
      testing::runtime_of(testing::project_of({"name: p\nsteps: []\nexpose: {mcp: {}}\n"})),
      options);
  // Uses write, not write_line, so the request has no line feed and is complete only once the
  // input ends.
  harness.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"p"}})");
  EXPECT_TRUE(harness.finish().has_value());
  // The answer is out before the server returns.
  EXPECT_EQ(
      harness.read_line(),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"ok","type":"text"}],"isError":false}})");
  // The last line is run exactly once.
  ASSERT_EQ(runs.requests().size(), 1u);
  EXPECT_EQ(runs.requests()[0].pipeline, "p");
}

TEST(McpWireEnd, AnInvalidGlobEndsStartUpBeforeAnythingIsRead) {
  StdioHarness harness;
  testing::HarnessOptions options;
  // "ok" is a valid pattern, so the error has to name the second entry. The byte 0xff makes that
  // one invalid UTF-8.
  options.exclude = {"ok", "bad\xff"};
  harness.start(testing::runtime_of(testing::project_of({})), options);
  auto result = harness.finish();
  ASSERT_FALSE(result.has_value());
  // Only the start of the message is compared, with the pattern's bytes repeated unchanged; the
  // reason after the colon is left open.
  EXPECT_TRUE(result.error().starts_with("invalid pattern `bad\xff`: ")) << result.error();
  // The server has already returned here, so the short wait only confirms that it wrote no line to
  // the client.
  EXPECT_EQ(harness.read_line(std::chrono::milliseconds(500)), std::nullopt);
}

}  // namespace
}  // namespace kavo::mcp_server
