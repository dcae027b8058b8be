// tools/call: arguments to inputs, the run's result as a tool result, and the
// extension served before any pipeline.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "mcp_server/handlers.hpp"
#include "mcp_server/tools_call.hpp"
#include "server_fixture.hpp"
#include "util/async/runtime.hpp"
#include "util/json/value_text.hpp"

namespace kavo::mcp_server {
namespace {

using testing::project_of;
using testing::run_result;
using testing::runtime_of;
using testing::ScriptedRuns;

// Each member of the arguments object becomes one text per input: a string passes as its bare
// characters, and any other value as its compact JSON text.
TEST(CallToolArguments, MembersBecomeInputTexts) {
  // 18446744073709551615 is the largest unsigned 64-bit integer, so it must not pass through a
  // double, which would round it. Floats keep a fraction even when whole: 3.0 stays "3.0" and 1e3
  // turns into "1000.0".
  auto inputs = call_tool_arguments(nlohmann::json::parse(
      R"({"n":3,"neg":-2,"big":18446744073709551615,"flag":false,"f":1.5,"g":3.0,"e":1e3,
          "opts":{"b":[1,2],"a":"x y"},"list":[true,null],"s":"plain \"q\"","skip":null})"));
  ASSERT_TRUE(inputs.has_value());
  // "skip" is absent here because a null member yields no input at all, while the null inside
  // "list" is part of a value and stays. Object keys come out sorted, so {"b":..,"a":..} is
  // written with "a" first.
  const PipelineInputs want = {
      {"n", "3"},
      {"neg", "-2"},
      {"big", "18446744073709551615"},
      {"flag", "false"},
      {"f", "1.5"},
      {"g", "3.0"},
      {"e", "1000.0"},
      {"opts", R"({"a":"x y","b":[1,2]})"},
      {"list", "[true,null]"},
      {"s", "plain \"q\""},
  };
  EXPECT_EQ(*inputs, want);
  // Null arguments count as no inputs, not as an error.
  EXPECT_EQ(call_tool_arguments(nullptr), PipelineInputs{});
  // Any other non-object is refused with -32602, the JSON-RPC code for invalid params.
  for (const auto& bad : {nlohmann::json::array(), nlohmann::json("x"), nlohmann::json(1)}) {
    auto refused = call_tool_arguments(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, -32602);
    EXPECT_EQ(refused.error().message, "`arguments` must be an object");
  }
}

// An extension that serves one name and records the runs it was told of.
class RecordingExtension final : public McpToolExtension {
 public:
  std::vector<nlohmann::json> tools() const override { return {{{"name", "kavo.runs.list"}}}; }
  // The name answered here differs from the one listed by tools(). "echo" is also an exposed
  // pipeline of the fixture's project, so a test can see which of the two serves the call.
  bool handles(std::string_view name) const override { return name == "echo"; }
  // The arguments are echoed back untouched, which lets a test tell a null from an empty object.
  asio::awaitable<std::expected<nlohmann::json, RpcError>> call(std::string name,
                                                                nlohmann::json arguments) override {
    co_return nlohmann::json{{"served", name}, {"args", arguments}};
  }
  void note_session_run(std::string stream_id) override {
    std::lock_guard lock(mutex_);
    noted_.push_back(std::move(stream_id));
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex;
  // the mutex is mutable because this method is const.
  std::vector<std::string> noted() const {
    std::lock_guard lock(mutex_);
    return noted_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> noted_;
};

// Runs handle_tools_call against a scripted runner. A test builds a context(), sets next_ to
// decide how the next run ends, then passes params to call() and reads the recorded requests from
// runs_.
class ToolsCallTest : public ::testing::Test {
 protected:
  // The lambda looks up next_ at the time of each run, so replacing next_ between calls takes
  // effect without rebuilding the context.
  ToolsCallTest()
      : runs_([this](const handlers::PipelineRunRequest& request) { return next_(request); }) {}

  // The three pipelines cover the ways a name can be seen: "echo" under its own name, "renamed"
  // only as "nice", and "private" not exposed at all.
  std::shared_ptr<RequestContext> context(McpToolExtensionPtr extension = nullptr,
                                          PipelineFilter filter = {}) {
    auto ctx = std::make_shared<RequestContext>();
    ctx->runtime = runtime_of(project_of({
        "name: echo\nsteps: []\nexpose: {mcp: {}}\n",
        "name: renamed\nsteps: []\nexpose: {mcp: {name: nice}}\n",
        "name: private\nsteps: []\n",
    }));
    ctx->filter = std::make_shared<const PipelineFilter>(std::move(filter));
    // The index is built from the project and the filter, so both must be set on the context
    // before this line.
    ctx->tools = std::make_shared<const ToolIndex>(*ctx->runtime->project, *ctx->filter);
    auto channel = make_outbound_channel();
    ctx->link = std::make_shared<ClientLink>(std::move(channel.sender));
    ctx->tasks = std::make_shared<TaskStore>();
    ctx->extension = std::move(extension);
    ctx->run_pipeline = runs_.runner();
    return ctx;
  }

  // Flattens both outcomes to one string, so a table can hold either: an error reads "error -32601
  // unknown tool `x`", a success is the result's JSON text.
  std::string call(const std::shared_ptr<const RequestContext>& ctx, nlohmann::json params) {
    auto outcome = async_.block_on(handle_tools_call(std::move(params), 1, ctx));
    if (!outcome)
      return "error " + std::to_string(outcome.error().code) + " " + outcome.error().message;
    EXPECT_TRUE(outcome->notifications.empty());
    return util::json_value_text(*outcome->result);
  }

  util::CurrentThreadRuntime async_;
  ScriptedRuns::Script next_ = [](const handlers::PipelineRunRequest&) {
    return run_result("s", true, "out");
  };
  ScriptedRuns runs_;
};

TEST_F(ToolsCallTest, TheRunsOutcomeBecomesTheToolResultText) {
  auto ctx = context();
  struct Case {
    std::expected<handlers::RunPipelineResult, std::string> run;
    std::string result;
  };
  // Without output, the text depends on success: "(no output)" or "pipeline failed". Output from a
  // failed run is kept and only isError changes. A run that ends in an error string has it
  // appended after "pipeline failed: ". The second case needs the delimiter j, since `(no
  // output)"` would end a plain raw string early.
  const std::vector<Case> cases = {
      {run_result("s", true, "hello"),
       R"({"content":[{"text":"hello","type":"text"}],"isError":false})"},
      {run_result("s", true, std::nullopt),
       R"j({"content":[{"text":"(no output)","type":"text"}],"isError":false})j"},
      {run_result("s", false, std::nullopt),
       R"({"content":[{"text":"pipeline failed","type":"text"}],"isError":true})"},
      {run_result("s", false, "partial"),
       R"({"content":[{"text":"partial","type":"text"}],"isError":true})"},
      {std::unexpected(std::string("step 'a' failed")),
       R"({"content":[{"text":"pipeline failed: step 'a' failed","type":"text"}],"isError":true})"},
  };
  for (const auto& c : cases) {
    // The script holds a reference into cases, so it may be called only while that table lives.
    next_ = [&c](const handlers::PipelineRunRequest&) { return c.run; };
    EXPECT_EQ(call(ctx, {{"name", "echo"}, {"arguments", {{"x", 1}}}}), c.result);
  }
  const auto requests = runs_.requests();
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].pipeline, "echo");
  EXPECT_EQ(requests[0].inputs, (PipelineInputs{{"x", "1"}}));
  EXPECT_EQ(requests[0].stream_id, std::nullopt);
  // Two calls with the same name and arguments still get distinct correlation ids.
  EXPECT_NE(requests[0].correlation_id, requests[1].correlation_id);
}

TEST_F(ToolsCallTest, NamesArgumentsAndVisibilityAreCheckedBeforeAnyRun) {
  // The pattern is in the filter's second list, which hides what it matches; the empty first list
  // hides nothing, as "nice" stays callable below.
  auto ctx = context(nullptr, PipelineFilter{{}, {*glob_to_regex("ech*")}});
  struct Case {
    nlohmann::json params;
    std::string answer;
  };
  // A filtered tool, an unexposed pipeline and the original name of a renamed one all get the same
  // "unknown tool" answer, so a client cannot tell them apart.
  const std::vector<Case> cases = {
      {nlohmann::json::array(), "error -32602 missing tool `name`"},
      {{{"name", 5}}, "error -32602 missing tool `name`"},
      {{{"arguments", nlohmann::json::object()}}, "error -32602 missing tool `name`"},
      {{{"name", "echo"}}, "error -32601 unknown tool `echo`"},
      {{{"name", "private"}}, "error -32601 unknown tool `private`"},
      {{{"name", "renamed"}}, "error -32601 unknown tool `renamed`"},
      {{{"name", "nice"}, {"arguments", nlohmann::json::array()}},
       "error -32602 `arguments` must be an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(ctx, c.params), c.answer) << c.params;
  EXPECT_TRUE(runs_.requests().empty());

  // Missing and null arguments both run with no inputs, and the task entry in `_meta` does not
  // change the answer.
  for (const auto& params :
       {nlohmann::json{{"name", "nice"}}, nlohmann::json{{"name", "nice"}, {"arguments", nullptr}},
        nlohmann::json{{"name", "nice"},
                       {"_meta", {{"io.modelcontextprotocol/task", {{"ttl", 5}}}}}}}) {
    EXPECT_EQ(call(ctx, params), R"({"content":[{"text":"out","type":"text"}],"isError":false})");
  }
  ASSERT_EQ(runs_.requests().size(), 3u);
  for (const auto& request : runs_.requests()) {
    // The runner gets the pipeline's own name, not the tool name "nice" the client used.
    EXPECT_EQ(request.pipeline, "renamed");
    EXPECT_TRUE(request.inputs.empty());
  }
}

TEST_F(ToolsCallTest, TheExtensionIsAskedFirstAndToldOfEachReturnedRun) {
  auto extension = std::make_shared<RecordingExtension>();
  auto ctx = context(extension);
  // An explicit null reaches the extension as null, while absent arguments arrive as an empty
  // object.
  EXPECT_EQ(call(ctx, {{"name", "echo"}, {"arguments", nullptr}}),
            R"({"args":null,"served":"echo"})");
  EXPECT_EQ(call(ctx, {{"name", "echo"}}), R"({"args":{},"served":"echo"})");
  EXPECT_TRUE(runs_.requests().empty());

  // A failed run still has a stream id, so the extension is told of it. The next script returns an
  // error with no result, hence no id to report.
  next_ = [](const handlers::PipelineRunRequest&) {
    return run_result("pipeline-renamed-1", false, {});
  };
  (void)call(ctx, {{"name", "nice"}});
  next_ = [](const handlers::PipelineRunRequest&) {
    return std::expected<handlers::RunPipelineResult, std::string>(std::unexpected("no"));
  };
  (void)call(ctx, {{"name", "nice"}});
  EXPECT_EQ(extension->noted(), std::vector<std::string>{"pipeline-renamed-1"});

  RpcRequest list{"2.0", 1, "tools/list", std::nullopt, {}};
  auto listed = async_.block_on(handle_request(std::move(list), ctx));
  ASSERT_TRUE(listed.has_value());
  const auto& tools = listed->result->at("tools");
  // "private" is left out, and the extension's tool follows the two exposed pipelines.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[1].at("name"), "nice");
  EXPECT_EQ(tools[2].at("name"), "kavo.runs.list");
}

}  // namespace
}  // namespace kavo::mcp_server
