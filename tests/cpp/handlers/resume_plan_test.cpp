/*
 * Builds resume plans from hand-recorded parent streams and checks which steps are frozen, which
 * run again and which no_resume tools those could call. Each table row names a parent stream and a
 * fork step, with either the exact error or the expected lists. Parents are written as bare
 * events, so no pipeline runs here, and a project definition may differ from what its parent
 * recorded. The last test fixes the JSON text of a plan.
 */
#include "handlers/resume_plan.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/pipeline_fixture.hpp"

namespace kavo::handlers {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Ids = std::vector<std::string>;

// a and x in level 1, b after a, c after b; b's tool and c's agent can call
// the no_resume tool `mark`.
constexpr const char* kMain = R"(name: main
inputs: [{name: k}, {name: j}]
steps:
  - {id: a, tool: write_memory, args: {key: k, content: v}}
  - {id: x, tool: write_memory, args: {key: x, content: v}}
  - {id: b, tool: mark, depends_on: [a]}
  - {id: c, agent: w, task: t, depends_on: [b]}
)";

// Holds the project side of the comparison, while record() writes the parent side. Both must use
// the same pipeline name, except where a test wants the name to be unknown.
class ResumePlanTest : public testing::PipelineFixture {
 public:
  void SetUp() override {
    PipelineFixture::SetUp();
    project_.tools.insert_or_assign(
        "mark", config::ToolConfig{"mark", "", nlohmann::json::object(), std::nullopt, true,
                                   config::ImplementationConfig{
                                       config::ShellImplementation{"touch marked", std::nullopt}}});
    // c names no tool in its step; mark reaches it through this agent's tool list, which is why c
    // can appear among the shadowed tools.
    project_.agents["w"] =
        config::AgentConfig{"w", {}, {}, {}, {"read_memory", "mark"}, {}, {}, {}};
    add_pipeline(kMain);
    // Shrunk since its parent ran: the parent's step `old` is gone.
    add_pipeline(
        "name: shrunk\ninputs: [{name: k}, {name: j}]\nsteps:\n  - {id: a, tool: write_memory}\n"
        "  - {id: b, tool: write_memory, depends_on: [a]}\n");
    // Grown since its parent ran: y is new and independent of the fork.
    add_pipeline(
        "name: grown\ninputs: [{name: k}, {name: j}]\nsteps:\n  - {id: a, tool: write_memory}\n"
        "  - {id: y, tool: write_memory}\n  - {id: b, tool: write_memory, depends_on: [a]}\n");
  }

  // A recorded run of `pipeline` whose steps completed as given.
  void record(const std::string& stream, const std::string& pipeline,
              const std::vector<std::pair<std::string, bool>>& completed) {
    // Built by hand so that it carries a correlation the test knows and the plan has to report.
    // The input j is declared but not recorded, so the plan's inputs hold k alone.
    auto requested =
        events::Event::create(stream, events::PipelineRequested{pipeline, {{"k", "v"}}}, "engine")
            .with_correlation(parent_correlation_);
    ASSERT_TRUE(run(store_->append(requested)).has_value());
    append(stream, events::WorkflowStarted{"pipeline: " + pipeline, completed.size()});
    // A step left out of the list has no markers at all, which differs from one recorded with
    // false; the cases cover both.
    for (const auto& [id, ok] : completed) {
      append(stream, events::WorkflowNodeStarted{id, "tool=write_memory"});
      append(stream, events::WorkflowNodeCompleted{id, ok});
    }
  }

  util::Uuid parent_correlation_ = util::Uuid::new_v4();
};

TEST_F(ResumePlanTest, ChecksInOrderAndSplitsFrozenFromReexecuted) {
  // The fork step itself need not have completed, nor what follows it: p-xfail lacks c, and its
  // error at b concerns x.
  record("p-all", "main", {{"a", true}, {"x", true}, {"b", true}, {"c", true}});
  record("p-xfail", "main", {{"a", true}, {"x", false}, {"b", true}});
  record("p-gone", "gone", {});
  record("p-grown", "grown", {{"a", true}, {"b", true}});
  record("p-shrunk", "shrunk", {{"a", true}, {"old", true}, {"b", true}});
  // This stream has an event but no PipelineRequested, which separates "not a pipeline run" from
  // the empty stream 'nope'.
  append("p-agent", events::LlmCallStarted{1, 2, 3});
  // An earlier fork of p-all: its frozen steps completed in its own stream.
  record("p-resumed", "main", {{"a", true}, {"x", true}, {"b", true}});
  append("p-resumed", events::WorkflowNodeCompleted{"c", true});
  auto rt = build();

  // With error set, the three lists stay empty and are not compared.
  struct Case {
    const char* stream;
    const char* fork;
    std::optional<std::string> error;
    Ids frozen, reexecute;
    Pairs shadowed;
  };
  // The fork step and whatever depends on it, directly or through other steps, run again; the
  // remaining steps are frozen. Forking main at a gives a, b, c again and leaves x frozen, while
  // forking at c freezes a, x and b. Shadowed tools are listed for the steps that run again, so
  // b's mark drops out when the fork is at c.
  const std::vector<Case> cases = {
      {"nope", "a", "parent stream 'nope' has no events", {}, {}, {}},
      {"p-agent",
       "a",
       "parent stream 'p-agent' has no PipelineRequested event — not a pipeline run",
       {},
       {},
       {}},
      {"p-gone",
       "a",
       "pipeline 'gone' from parent stream not found in current project",
       {},
       {},
       {}},
      {"p-all",
       "zz",
       "fork step 'zz' not found in pipeline 'main'. Available: [a, x, b, c]",
       {},
       {},
       {}},
      // x is not upstream of b, but frozen all the same.
      {"p-xfail",
       "b",
       "step 'x' is upstream of fork point 'b' but did not complete successfully in parent "
       "stream — cannot resume",
       {},
       {},
       {}},
      {"p-grown",
       "b",
       "step 'y' is upstream of fork point 'b' but did not complete successfully in parent "
       "stream — cannot resume",
       {},
       {},
       {}},
      {"p-all", "a", std::nullopt, {"x"}, {"a", "b", "c"}, {{"b", "mark"}, {"c", "mark"}}},
      {"p-all", "c", std::nullopt, {"a", "x", "b"}, {"c"}, {{"c", "mark"}}},
      {"p-resumed", "b", std::nullopt, {"a", "x"}, {"b", "c"}, {{"b", "mark"}, {"c", "mark"}}},
      {"p-shrunk", "b", std::nullopt, {"a"}, {"b"}, {}},
  };
  for (const auto& c : cases) {
    // The catalogue and the declarative tools alone agree on `mark`.
    for (const engine::tools::ToolCatalog* catalog :
         {rt.catalog.get(), static_cast<const engine::tools::ToolCatalog*>(nullptr)}) {
      SCOPED_TRACE(std::string(c.stream) + " at " + c.fork + (catalog ? " (catalogue)" : ""));
      auto plan = run(build_resume_plan(store_, *rt.project, catalog, c.stream, c.fork));
      if (c.error) {
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error(), *c.error);
        continue;
      }
      ASSERT_TRUE(plan.has_value()) << plan.error();
      // Of the rows that succeed, p-shrunk is the one not recorded from main. Its recorded step
      // old appears in neither list, since the lists follow the current definition.
      EXPECT_EQ(plan->pipeline, std::string(c.stream) == "p-shrunk" ? "shrunk" : "main");
      EXPECT_EQ(plan->parent_stream_id, c.stream);
      EXPECT_EQ(plan->fork_at_step, c.fork);
      EXPECT_EQ(plan->frozen_steps, c.frozen);
      EXPECT_EQ(plan->reexecute_steps, c.reexecute);
      EXPECT_EQ(plan->shadowed_tools, c.shadowed);
      EXPECT_EQ(plan->inputs, (std::map<std::string, std::string>{{"k", "v"}}));
      EXPECT_EQ(plan->parent_correlation_id, parent_correlation_);
    }
  }
}

TEST_F(ResumePlanTest, PrintsAsOneJsonLine) {
  // The inputs are given as k, j but print as j, k, because a map sorts its keys. The trailing "p"
  // and 1 have no counterpart in the expected text.
  ResumePlan plan{"main",
                  "p",
                  "b",
                  {"a"},
                  {"b", "c"},
                  {{"c", "mark"}},
                  {{"k", "v"}, {"j", "w"}},
                  parent_correlation_,
                  "p",
                  1};
  // The key order is part of the expectation, and shadowed tools print as two-element arrays. The
  // correlation id is new for each test object, so it is spliced into the text.
  EXPECT_EQ(plan.to_json_text(),
            R"({"pipeline":"main","parent_stream_id":"p","fork_at_step":"b","frozen_steps":["a"],)"
            R"("reexecute_steps":["b","c"],"shadowed_tools":[["c","mark"]],)"
            R"("inputs":{"j":"w","k":"v"},"parent_correlation_id":")" +
                parent_correlation_.to_string() + R"("})");
}

}  // namespace
}  // namespace kavo::handlers
