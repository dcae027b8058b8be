/*
 * Checks how dag_levels groups the steps of a pipeline into rounds by their dependencies.
 * pipeline_of turns short lists of ids and dependencies into a PipelineConfig, so one table row
 * can describe a whole graph. The first table compares the full levels of graphs that can be
 * ordered; the second takes the Cycle error of graphs that cannot and compares the steps it names.
 */
#include "config/dag.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kavo::config {
namespace {

using Steps = std::vector<std::pair<std::string, std::vector<std::string>>>;

PipelineConfig pipeline_of(const Steps& steps) {
  PipelineConfig pipeline;
  pipeline.name = "p";
  for (const auto& [id, depends_on] : steps) {
    pipeline.steps.push_back(PipelineStep{id, depends_on, {}, {}, AgentStep{"a", "t"}});
  }
  return pipeline;
}

struct LevelCase {
  const char* label;
  Steps steps;
  DagLevels expected;
};

// In "deepest dependency decides", d needs a from round 0 and c from round 2, so it lands in round
// 3 and not in round 1.
TEST(DagLevels, PlacesEachStepOneRoundAfterItsLastDependency) {
  const LevelCase cases[] = {
      {"empty", {}, {}},
      {"sorted within a level", {{"b", {}}, {"a", {}}, {"c", {"a", "b"}}}, {{"a", "b"}, {"c"}}},
      {"chain", {{"c", {"b"}}, {"b", {"a"}}, {"a", {}}}, {{"a"}, {"b"}, {"c"}}},
      {"diamond",
       {{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"b", "c"}}},
       {{"a"}, {"b", "c"}, {"d"}}},
      {"deepest dependency decides",
       {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {"c", "a"}}},
       {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"unknown dependency ignored", {{"a", {"ghost"}}, {"b", {"a"}}}, {{"a"}, {"b"}}},
      {"repeated dependency", {{"a", {}}, {"b", {"a", "a"}}}, {{"a"}, {"b"}}},
      {"repeated id is one node",
       {{"x", {}}, {"y", {}}, {"s", {"x"}}, {"s", {"y"}}, {"t", {"s"}}},
       {{"x", "y"}, {"s"}, {"t"}}},
      {"text order, not numbers", {{"step2", {}}, {"step10", {}}}, {{"step10", "step2"}}},
  };
  for (const auto& c : cases) {
    auto levels = dag_levels(pipeline_of(c.steps));
    ASSERT_TRUE(levels.has_value()) << c.label << ": " << levels.error().message();
    EXPECT_EQ(*levels, c.expected) << c.label;
  }
}

struct CycleCase {
  const char* label;
  Steps steps;
  std::vector<std::string> stuck;  // compared as a set
};

// A step that merely waits on a cycle is named too: c depends on a, which is stuck with b. The
// root r has no dependency, is placed, and stays out of the list.
TEST(DagLevels, CycleNamesEveryStepThatCouldNotBePlaced) {
  const CycleCase cases[] = {
      {"self", {{"a", {"a"}}}, {"a"}},
      {"pair and dependent", {{"a", {"b"}}, {"b", {"a"}}, {"c", {"a"}}}, {"a", "b", "c"}},
      {"cycle below a root", {{"r", {}}, {"a", {"r", "b"}}, {"b", {"a"}}}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto levels = dag_levels(pipeline_of(c.steps));
    ASSERT_FALSE(levels.has_value()) << c.label;
    const auto* cycle = levels.error().get_if<ConfigError::Cycle>();
    ASSERT_NE(cycle, nullptr) << c.label;
    EXPECT_EQ(cycle->pipeline, "p");
    auto stuck = cycle->steps;
    // Only the reported side is sorted, so each `stuck` list in the table has to be written in
    // ascending order.
    std::sort(stuck.begin(), stuck.end());
    EXPECT_EQ(stuck, c.stuck) << c.label;
  }
}

}  // namespace
}  // namespace kavo::config
