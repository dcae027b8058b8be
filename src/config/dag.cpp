/*
 * Sorts a pipeline's steps into levels, each step in a later level than the known steps it depends
 * on. Steps become numbered nodes with edges from a dependency to its dependents, and nodes with
 * no incoming edge left are taken off round by round. Nodes that can never be taken off mean a
 * cycle, which is returned as the error.
 */
#include "config/dag.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string_view>
#include <unordered_map>

namespace kavo::config {
namespace {

struct Node {
  std::size_t in_degree = 0;
  std::vector<std::size_t> dependents;  // in the order the edges were added
};

}  // namespace

std::expected<DagLevels, ConfigError> dag_levels(const PipelineConfig& pipeline) {
  // A step id used by several steps is one node whose edges are those of all of them.
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<std::string_view> ids;
  for (const auto& step : pipeline.steps) {
    if (index.emplace(step.id, ids.size()).second) ids.push_back(step.id);
  }
  std::vector<Node> nodes(ids.size());
  for (const auto& step : pipeline.steps) {
    const std::size_t self = index.at(step.id);
    for (const auto& dependency : step.depends_on) {
      auto it = index.find(dependency);
      if (it == index.end()) continue;  // validation reports unknown steps
      // A dependency listed twice adds two edges and raises the count by two; both are taken off
      // again when it is placed.
      nodes[it->second].dependents.push_back(self);
      ++nodes[self].in_degree;
    }
  }

  std::deque<std::size_t> ready;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].in_degree == 0) ready.push_back(i);
  }
  DagLevels levels;
  std::size_t placed = 0;
  while (!ready.empty()) {
    std::vector<std::string> level;
    // The count is fixed before the round, so steps that become ready during it wait for the next
    // level.
    for (std::size_t n = ready.size(); n > 0; --n) {
      const std::size_t current = ready.front();
      ready.pop_front();
      level.emplace_back(ids[current]);
      for (std::size_t dependent : nodes[current].dependents) {
        if (--nodes[dependent].in_degree == 0) ready.push_back(dependent);
      }
    }
    placed += level.size();
    // Sorting makes a level's order independent of the order of steps in the pipeline.
    std::sort(level.begin(), level.end());
    levels.push_back(std::move(level));
  }
  if (placed == ids.size()) return levels;

  // Steps that merely depend on a cycle are stuck too: if a and b need each other and c needs b,
  // all three are listed.
  std::vector<std::string> stuck;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].in_degree > 0) stuck.emplace_back(ids[i]);
  }
  return std::unexpected(ConfigError::cycle(pipeline.name, std::move(stuck)));
}

}  // namespace kavo::config
