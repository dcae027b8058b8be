// The method table, initialize's set-once flag, the tool list and the globs
// that filter it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp_server/handlers.hpp"
#include "mcp_server/pipeline_filter.hpp"
#include "mcp_server/tool_index.hpp"
#include "server_fixture.hpp"
#include "util/async/runtime.hpp"
#include "util/json/value_text.hpp"

namespace kavo::mcp_server {
namespace {

using testing::project_of;
using testing::runtime_of;

// Both lists must compile. If one doesn't, the expectation fails and an empty list stands in, so
// the caller still gets a usable filter.
PipelineFilter filter_of(std::vector<std::string> include, std::vector<std::string> exclude) {
  auto in = compile_globs(include);
  auto ex = compile_globs(exclude);
  EXPECT_TRUE(in && ex);
  return PipelineFilter{in.value_or(std::vector<CompiledGlob>{}),
                        ex.value_or(std::vector<CompiledGlob>{})};
}

// Gives each test a request context built from in-memory pipeline definitions and sends requests
// straight to the handler, with no transport between them.
class DispatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<RequestContext> context(config::LoadedProject project,
                                          PipelineFilter filter = {}) {
    auto ctx = std::make_shared<RequestContext>();
    ctx->runtime = runtime_of(std::move(project));
    ctx->filter = std::make_shared<const PipelineFilter>(std::move(filter));
    // The index is built from the runtime's project and the filter, so both must be set before
    // this line.
    ctx->tools = std::make_shared<const ToolIndex>(*ctx->runtime->project, *ctx->filter);
    // Only the sender is kept. The receiver goes away when this function returns, so the context
    // suits requests that need nothing from the client.
    auto channel = make_outbound_channel();
    ctx->link = std::make_shared<ClientLink>(std::move(channel.sender));
    ctx->tasks = std::make_shared<TaskStore>();
    return ctx;
  }

  // The result's JSON text, or "error {code} {message}".
  std::string call(const std::shared_ptr<const RequestContext>& ctx, std::string method,
                   std::optional<nlohmann::json> params = std::nullopt) {
    RpcRequest request{"2.0", 1, std::move(method), std::move(params), {}};
    auto outcome = async_.block_on(handle_request(std::move(request), ctx));
    if (!outcome)
      return "error " + std::to_string(outcome.error().code) + " " + outcome.error().message;
    // A successful outcome is expected to carry a result, which is dereferenced without a check.
    return util::json_value_text(*outcome->result);
  }

  util::CurrentThreadRuntime async_;
};

// A different case or a trailing space makes a method unknown (-32601). A known method with absent
// or unusable params gives -32602 instead; a taskId that is a number, or params that are an array,
// count as a missing taskId.
TEST_F(DispatchTest, MethodNamesMatchExactlyAndRequiredParamsComeFirst) {
  auto ctx = context(project_of({}));
  struct Case {
    std::string method;
    std::optional<nlohmann::json> params;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"ping", std::nullopt, "{}"},
      {"Ping", std::nullopt, "error -32601 unknown method `Ping`"},
      {"tools/list ", std::nullopt, "error -32601 unknown method `tools/list `"},
      {"tools/call", std::nullopt, "error -32602 missing params"},
      {"tasks/get", std::nullopt, "error -32602 missing params"},
      {"tasks/get", nlohmann::json{{"taskId", "t"}}, "error -32602 unknown taskId `t`"},
      {"tasks/get", nlohmann::json{{"taskId", 7}}, "error -32602 missing `taskId`"},
      {"tasks/cancel", nlohmann::json::array(), "error -32602 missing `taskId`"},
      {"tasks/list", std::nullopt, R"({"tasks":[]})"},
      {"kavo/reasoning/resume", std::nullopt, "error -32602 missing params"},
      {"tools/list", std::nullopt, R"({"tools":[]})"},
  };
  // One context serves all rows. The failed task requests create nothing, so tasks/list is still
  // empty after them.
  for (const auto& c : cases) EXPECT_EQ(call(ctx, c.method, c.params), c.answer) << c.method;
}

TEST_F(DispatchTest, InitializeAnswersAndFixesTheElicitationFlagOnce) {
  const nlohmann::json with = {{"capabilities", {{"elicitation", nlohmann::json::object()}}}};
  const nlohmann::json with_null = {{"capabilities", {{"elicitation", nullptr}}}};
  const nlohmann::json without = {{"capabilities", nlohmann::json::object()}};
  const nlohmann::json bare = nlohmann::json::object();
  struct Case {
    const char* name;
    std::vector<std::optional<nlohmann::json>> params;
    // The flag has three states: empty while nothing has been recorded, then true or false for
    // good.
    std::optional<bool> flag;
  };
  // The first initialize that carries params decides. {bare, with} stays false although the second
  // call declares the capability, while a call without params leaves the question open, so
  // {nullopt, with} ends as true.
  const std::vector<Case> cases = {
      {"no params records nothing", {std::nullopt}, std::nullopt},
      {"declared, then not", {with, without}, true},
      {"null counts as declared", {with_null}, true},
      {"no capabilities, then declared", {bare, with}, false},
      {"no params, then declared", {std::nullopt, with}, true},
      {"params that are not an object", {nlohmann::json::array()}, false},
  };
  for (const auto& c : cases) {
    // The flag lives in the link and can't be reset, so each case needs a context of its own.
    auto ctx = context(project_of({}));
    // The answer is the same for a repeated initialize and for params that aren't an object.
    for (const auto& p : c.params) {
      EXPECT_EQ(
          call(ctx, "initialize", p),
          R"({"capabilities":{"tasks":{"cancel":{},"list":{},"requests":{"tools":{"call":{}}}},"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"kavo","version":"0.9.0"}})");
    }
    EXPECT_EQ(ctx->link->client_elicitation(), c.flag) << c.name;
  }
}

TEST_F(DispatchTest, ToolsListOrdersByPipelineNameAndFiltersOnIt) {
  // Sorted by pipeline name, the exposed ones are a, ab, abc, b and dup, listed under their tool
  // names as a, ab, shared, zz, shared. The last two pipelines have no mcp entry and don't appear.
  auto project = project_of({
      "name: b\nsteps: []\nexpose: {mcp: {name: zz}}\n",
      "name: a\nsteps: []\nexpose: {mcp: {}}\n",
      "name: ab\ndescription: from the pipeline\nsteps: []\nexpose: {mcp: {}}\n",
      "name: abc\ndescription: d\nsteps: []\nexpose: {mcp: {name: shared, description: own}}\n",
      "name: dup\nsteps: []\nexpose: {mcp: {name: shared}}\n",
      "name: hidden\nsteps: []\n",
      "name: hidden2\nsteps: []\nexpose: {}\n",
  });
  struct Case {
    std::vector<std::string> include, exclude;
    std::vector<std::string> names;
  };
  // Globs are matched against pipeline names: "zz" finds nothing because that pipeline is called
  // b, and including "hid*" doesn't expose a hidden one. An empty include list admits everything,
  // and exclude wins over include, so "a*" without "ab" leaves a and abc.
  const std::vector<Case> cases = {
      {{}, {}, {"a", "ab", "shared", "zz", "shared"}},
      {{"a*"}, {"ab"}, {"a", "shared"}},
      {{"zz"}, {}, {}},
      {{"b", "hid*"}, {}, {"zz"}},
  };
  for (const auto& c : cases) {
    ToolIndex index(project, filter_of(c.include, c.exclude));
    std::vector<std::string> names;
    for (const auto& d : index.descriptors()) names.push_back(d.at("name").get<std::string>());
    EXPECT_EQ(names, c.names);
  }
  ToolIndex all(project, PipelineFilter{});
  // Positions follow the sorted pipeline names: 0 is a, 1 is ab, 2 is abc. A description under mcp
  // overrides the pipeline's own, and with neither, as in a, the key is left out.
  const auto& d = all.descriptors();
  EXPECT_EQ(
      util::json_value_text(d[0]),
      R"({"inputSchema":{"additionalProperties":false,"properties":{},"required":[],"type":"object"},"name":"a"})");
  EXPECT_EQ(d[1].at("description"), "from the pipeline");
  EXPECT_EQ(d[2].at("description"), "own");
  // Two pipelines share this tool name, and the lookup gives the first in pipeline order, abc
  // rather than dup.
  EXPECT_EQ(all.find("shared"), "abc");
  // The lookup goes by tool name; pipeline b is exposed as zz, so "b" is unknown.
  EXPECT_EQ(all.find("b"), std::nullopt);
}

// Properties are a JSON object with sorted keys (a, f, m, n, z), but required is an array and
// keeps the order of declaration: z before m.
TEST_F(DispatchTest, InputSchemaKeepsDeclarationOrderForRequiredNames) {
  auto project = project_of({R"(name: p
inputs:
  - {name: z, type: integer, required: true, description: zed}
  - {name: a, type: array}
  - {name: m, type: object, required: true}
  - {name: n, type: number}
  - {name: f, type: boolean}
steps: []
expose: {mcp: {}}
)"});
  ToolIndex index(project, PipelineFilter{});
  EXPECT_EQ(
      util::json_value_text(index.descriptors().at(0).at("inputSchema")),
      R"({"additionalProperties":false,"properties":{"a":{"type":"array"},"f":{"type":"boolean"},"m":{"type":"object"},"n":{"type":"number"},"z":{"description":"zed","type":"integer"}},"required":["z","m"],"type":"object"})");
}

TEST(PipelineGlobs, CharactersStandForThemselvesButStarAndQuestionMark) {
  struct Case {
    std::string glob, name;
    bool match;
  };
  const std::vector<Case> cases = {
      {"a.b", "a.b", true},
      {"a.b", "axb", false},
      {"a?c", "abc", true},
      {"a?c", "a.c", true},
      {"a?c", "ac", false},
      {"a?c",
       "a\xc3\xa9"
       "c",
       true},
      {"a??c",
       "a\xc3\xa9"
       "c",
       false},
      {"[abc]", "[abc]", true},
      {"[abc]", "a", false},
      {"a\\b", "a\\b", true},
      {"a\\b", "ab", false},
      {"(x|y)+{2}^$", "(x|y)+{2}^$", true},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"a*", "a\nb", false},
      {"report", "report_daily", false},
      {"internal_*", "internal_x", true},
  };
  for (const auto& c : cases) {
    auto glob = glob_to_regex(c.glob);
    // The glob is dereferenced on the next line, so a failed compilation has to end the test here.
    ASSERT_TRUE(glob.has_value()) << c.glob;
    EXPECT_EQ(glob->matches(c.name), c.match) << c.glob << " / " << c.name;
  }
  // The byte ff can't occur in UTF-8. One bad pattern fails the whole list, even after a good one,
  // and the error names the pattern at fault.
  auto bad = compile_globs(std::vector<std::string>{"fine", "x\xff"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid pattern `x\xff`: ")) << bad.error();
}

}  // namespace
}  // namespace kavo::mcp_server
