// The middle pane of the terminal browser: a run's pipeline as one box per
// dependency level, each step marked with its status in the run, and the
// details of the selected step below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/observe/canvas.hpp"
#include "config/pipeline.hpp"
#include "events/event.hpp"

namespace kavo::cli::observe {

enum class NodeStatus : std::uint8_t { Pending, Running, Ok, Failed };

// "Pending", "Running", "Ok", "Failed".
[[nodiscard]] std::string_view node_status_name(NodeStatus status);
[[nodiscard]] std::string_view node_status_mark(NodeStatus status);
[[nodiscard]] Color node_status_color(NodeStatus status);

struct GraphNode {
  std::string id;
  std::string label;
  std::size_t level = 0;
  NodeStatus status = NodeStatus::Pending;

  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

struct PipelineGraph {
  std::vector<GraphNode> nodes;          // in declaration order
  std::vector<std::size_t> level_sizes;  // nodes per level; one entry without steps

  friend bool operator==(const PipelineGraph&, const PipelineGraph&) = default;
};

// The statuses a run's events give its steps: the last start or completion
// seen for an id wins.
class StatusFold {
 public:
  void add(const events::Event& event);
  void apply(PipelineGraph& graph) const;

 private:
  std::vector<std::pair<std::string, NodeStatus>> statuses_;  // by id, sorted
};

// Levels by longest path from the steps without dependencies, counted over at
// most n + 1 passes so that a cycle ends too. Never fails.
[[nodiscard]] PipelineGraph render_pipeline_graph(const std::vector<config::PipelineStep>& steps,
                                                  const std::vector<events::Event>& events);

// The pane's lines for a pane `outer_width` columns wide.
[[nodiscard]] std::vector<Line> graph_pane_lines(const std::optional<PipelineGraph>& graph,
                                                 const std::optional<std::string>& graph_error,
                                                 std::size_t selected_step, bool focused,
                                                 int outer_width);

}  // namespace kavo::cli::observe
