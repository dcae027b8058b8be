#include "handlers/run_pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "approval/faulty_store.hpp"
#include "config/pipeline.hpp"
#include "handlers/pipeline_fixture.hpp"

namespace kavo::handlers {
namespace {

// a writes the input to memory; b reads it back; c runs only when b said "no",
// so it is skipped and d after it too; the output takes d, else b.
constexpr const char* kFourSteps = R"(name: main
inputs: [{name: v}]
steps:
  - id: a
    tool: write_memory
    args: {key: k, content: "${inputs.v}"}
  - id: b
    tool: read_memory
    args: {key: k}
    depends_on: [a]
  - id: c
    tool: read_memory
    args: {key: k}
    depends_on: [a]
    when: "${steps.b.output} == no"
  - id: d
    tool: read_memory
    args: {key: k}
    depends_on: [c]
output:
  any_of: [d, b]
)";

// The three ways a run is asked for: it writes its own stream, it is given
// one (serve, MCP tasks), or it resumes a parent on a given one.
struct RunCaller {
  const char* name;
  bool given_stream;
  bool resumed;
};
constexpr RunCaller kRunCallers[] = {
    {"self", false, false}, {"stream", true, false}, {"resumed", true, true}};

class RunPipelineTest : public testing::PipelineFixture {
 public:
  runtime::Runtime build() { return PipelineFixture::build(std::chrono::milliseconds(200)); }
};

// A failure that reaches no error value once the run has started (a library
// that throws at a system limit) closes the run as failed, as any abort does.
TEST_F(RunPipelineTest, AFailureThrownAfterTheStartIsRecordedAsTheRunsEnd) {
  auto faulty = std::make_shared<approval::testing::FaultyStore>(store_);
  faulty->throw_at_workflow_started = true;
  store_ = faulty;
  bus_ = std::make_shared<events::EventBus>(store_);
  add_pipeline(kFourSteps);
  auto rt = build();
  auto result = run_request(PipelineRunRequest::make("main", {{"v", "yes"}}), rt);
  ASSERT_FALSE(result.has_value());
  const std::string error = "thrown at a limit: Resource temporarily unavailable";
  EXPECT_EQ(result.error(), error);
  auto streams = run(store_->list_streams());
  ASSERT_TRUE(streams.has_value());
  ASSERT_EQ(streams->size(), 1u);
  const std::string stream = streams->front().first;
  EXPECT_EQ(kinds(stream), (std::vector<std::string>{"PipelineRequested", "WorkflowCompleted",
                                                     "PipelineCompleted"}));
  auto completed = payloads<events::PipelineCompleted>(stream);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed.front(), (events::PipelineCompleted{"main", false, std::nullopt, error}));
}

TEST_F(RunPipelineTest, FourStepsPrintAndRecordPerCallerSituation) {
  add_pipeline(kFourSteps);
  auto rt = build();
  for (const RunCaller& c : kRunCallers) {
    SCOPED_TRACE(c.name);
    auto request = PipelineRunRequest::make("main", {{"v", "yes"}});
    if (c.given_stream) request.stream_id = std::string("given-") + c.name;
    if (c.resumed) {
      request.resume = ResumeContext{"parent", "b", {{"a", "frozen a"}}, {"a"}};
    }
    auto result = run_request(request, rt);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->final_output, c.resumed
                                        ? std::optional<std::string>("[memory key 'k' not found]")
                                        : std::optional<std::string>("yes"));
    if (!c.given_stream) {
      EXPECT_TRUE(result->stream_id.starts_with("pipeline-main-"));
      EXPECT_EQ(printed_,
                "  Execution plan: 4 steps, 3 levels\n\n"
                "  Level 1: a\n    [a] done (1 iterations)\n\n"
                "  Level 2 (parallel): b, c\n    [c] skipped (when=false)\n"
                "    [b] done (1 iterations)\n\n"
                "  Level 3: d\n    [d] skipped (ancestor_skipped)\n\n");
    } else {
      EXPECT_EQ(result->stream_id, *request.stream_id);
      EXPECT_EQ(printed_, "");
    }
    // Opening and closing events in order; the steps' events between them
    // interleave as their tasks run, so they are compared as a sorted list.
    std::vector<std::string> opening, middle, closing;
    if (!c.given_stream) opening.push_back("PipelineRequested");
    if (!c.resumed) {
      opening.push_back("WorkflowStarted");
      middle = {"WorkflowNodeStarted", "IntentionEmitted", "IntentionEvaluated", "MemoryWritten",
                "WorkflowNodeCompleted"};
    }
    for (const char* kind : {"StepSkipped", "StepSkipped", "WorkflowNodeStarted",
                             "IntentionEmitted", "IntentionEvaluated", "WorkflowNodeCompleted"}) {
      middle.emplace_back(kind);
    }
    closing = {"WorkflowCompleted", "OutputResolved", "ResponseReady"};
    if (!c.given_stream || c.resumed) closing.push_back("PipelineCompleted");
    auto seen = kinds(result->stream_id);
    ASSERT_EQ(seen.size(), opening.size() + middle.size() + closing.size());
    std::vector<std::string> seen_middle(seen.begin() + opening.size(),
                                         seen.end() - closing.size());
    std::ranges::sort(seen_middle);
    std::ranges::sort(middle);
    EXPECT_EQ(std::vector(seen.begin(), seen.begin() + opening.size()), opening);
    EXPECT_EQ(seen_middle, middle);
    EXPECT_EQ(std::vector(seen.end() - closing.size(), seen.end()), closing);
    // d was passed over as skipped on the way to b.
    std::vector<events::OutputResolved> resolved;
    for (const auto& event : read(result->stream_id)) {
      if (const auto* p = event.kind.get_if<events::OutputResolved>()) resolved.push_back(*p);
    }
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved.front(),
              (events::OutputResolved{"b", events::OutputResolutionVia::any_of({"d"})}));
    ASSERT_TRUE(result->step_results.contains("a"));
    EXPECT_EQ(result->step_results.at("a").iterations, c.resumed ? 0u : 1u);
    EXPECT_EQ(result->step_results.at("a").agent_name, "tool:write_memory");
    EXPECT_FALSE(result->step_results.contains("c"));
  }
}

// A run with a shell step publishes its closing events and then closes its
// session, whoever called it: the session's end comes last on the stream.
TEST_F(RunPipelineTest, TheShellSessionClosesAfterTheClosingEvents) {
  project_.config.policy = config::PolicyConfig{true, {"echo *"}, {}, {}};
  add_pipeline(R"(name: shell
steps:
  - id: a
    tool: write_memory
    args: {key: k, content: "kept"}
  - id: s
    tool: execute_shell_command
    args: {command: "echo hello"}
    depends_on: [a]
output: {step: s}
)");
  auto rt = build();
  for (const RunCaller& c : kRunCallers) {
    SCOPED_TRACE(c.name);
    auto request = PipelineRunRequest::make("shell", {});
    if (c.given_stream) request.stream_id = std::string("shell-") + c.name;
    if (c.resumed) request.resume = ResumeContext{"parent", "s", {{"a", "kept"}}, {"a"}};
    auto result = run_request(request, rt);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->final_output, "hello");
    std::vector<std::string> closing{"WorkflowCompleted", "OutputResolved", "ResponseReady"};
    if (!c.given_stream || c.resumed) closing.push_back("PipelineCompleted");
    closing.push_back("ShellSessionClosed");
    const auto seen = kinds(result->stream_id);
    ASSERT_GE(seen.size(), closing.size());
    EXPECT_EQ(std::vector(seen.end() - closing.size(), seen.end()), closing);
    EXPECT_EQ(std::ranges::count(seen, "ShellSessionClosed"), 1);
    EXPECT_EQ(payloads<events::ShellSessionClosed>(result->stream_id).front().reason,
              "workflow_end");
  }
}

}  // namespace
}  // namespace kavo::handlers
