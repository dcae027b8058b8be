/*
 * Turns pipeline steps and run events into a levelled graph, and that graph into the text lines of
 * a pane. Levels come from the steps' dependencies alone; statuses come from a StatusFold, which
 * can be filled here from a list of events or kept by the caller across reads and applied to each
 * new graph. Drawing only reads the finished graph, so statuses must be applied before the lines
 * are built. Text from logs and pipeline files is escaped while drawing, and the graph keeps the
 * raw ids that lookups compare.
 */
#include "cli/observe/graph.hpp"

#include <algorithm>
#include <map>

#include "cli/display_text.hpp"
#include "cli/observe/ui.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::cli::observe {
namespace {

// The last std::get throws on any other alternative, so a new step kind needs its own branch above
// it.
std::string label_of(const config::PipelineStep& step) {
  if (const auto* agent = std::get_if<config::AgentStep>(&step.kind)) return agent->agent;
  if (const auto* tool = std::get_if<config::ToolStep>(&step.kind)) return "tool:" + tool->tool;
  const auto& ask = std::get<config::AskStep>(step.kind);
  return "ask:" + ask.channel.value_or("caller");
}

// A zero or negative count gives an empty string, which lets callers pass a width difference
// unchecked.
std::string repeat(std::string_view piece, long count) {
  std::string out;
  for (long i = 0; i < count; ++i) out += piece;
  return out;
}

// Text from the log or a pipeline file, made safe to measure and show.
std::string safe(std::string_view text) {
  return util::escape_controls(text, util::Newline::Replace);
}

const Style kMuted = fg(kDarkGray);

}  // namespace

std::string_view node_status_name(NodeStatus status) {
  switch (status) {
    case NodeStatus::Pending:
      return "Pending";
    case NodeStatus::Running:
      return "Running";
    case NodeStatus::Ok:
      return "Ok";
    case NodeStatus::Failed:
      return "Failed";
  }
  return "Pending";
}

std::string_view node_status_mark(NodeStatus status) {
  switch (status) {
    case NodeStatus::Pending:
      return "·";
    case NodeStatus::Running:
      return "◷";
    case NodeStatus::Ok:
      return "✓";
    case NodeStatus::Failed:
      return "✗";
  }
  return "·";
}

Color node_status_color(NodeStatus status) {
  switch (status) {
    case NodeStatus::Pending:
      return kDarkGray;
    case NodeStatus::Running:
      return kYellow;
    case NodeStatus::Ok:
      return kGreen;
    case NodeStatus::Failed:
      return kRed;
  }
  return kDarkGray;
}

// Events must arrive in log order, since a later one overwrites the status: a step that failed and
// is started again goes back to Running. Events of other kinds leave the fold as it was.
void StatusFold::add(const events::Event& event) {
  const std::string* id = nullptr;
  NodeStatus status = NodeStatus::Running;
  if (const auto* started = event.kind.get_if<events::WorkflowNodeStarted>()) {
    id = &started->node_id;
  } else if (const auto* done = event.kind.get_if<events::WorkflowNodeCompleted>()) {
    id = &done->node_id;
    status = done->success ? NodeStatus::Ok : NodeStatus::Failed;
  }
  if (id == nullptr) return;
  // The insert below uses this same position, which keeps the vector sorted for the binary
  // searches here and in apply.
  auto it =
      std::lower_bound(statuses_.begin(), statuses_.end(), *id,
                       [](const auto& entry, const std::string& key) { return entry.first < key; });
  if (it != statuses_.end() && it->first == *id) {
    it->second = status;
  } else {
    statuses_.insert(it, {*id, status});
  }
}

// Overwrites every node's status, so a node the fold has not seen becomes Pending again. Ids
// without a node in the graph are passed over.
void StatusFold::apply(PipelineGraph& graph) const {
  for (GraphNode& node : graph.nodes) {
    auto it = std::lower_bound(
        statuses_.begin(), statuses_.end(), node.id,
        [](const auto& entry, const std::string& key) { return entry.first < key; });
    node.status =
        (it != statuses_.end() && it->first == node.id) ? it->second : NodeStatus::Pending;
  }
}

PipelineGraph render_pipeline_graph(const std::vector<config::PipelineStep>& steps,
                                    const std::vector<events::Event>& events) {
  std::map<std::string, std::size_t> levels;
  // Repeats until no level moves, because a step may be declared before its dependencies. With c
  // (needs b), b (needs a), a in that order, the first pass gives c=1, b=1, a=0, the second lifts
  // c to 2, and the third changes nothing and stops.
  for (std::size_t pass = 0; pass <= steps.size(); ++pass) {
    bool changed = false;
    for (const config::PipelineStep& step : steps) {
      std::size_t candidate = 0;
      if (!step.depends_on.empty()) {
        std::size_t highest = 0;
        for (const std::string& dep : step.depends_on) {
          // A dependency not in the map, either unknown or declared later, counts as level 0, so
          // the step still lands on level 1 or deeper.
          auto it = levels.find(dep);
          if (it != levels.end()) highest = std::max(highest, it->second);
        }
        candidate = highest + 1;
      }
      auto [it, inserted] = levels.try_emplace(step.id, candidate);
      if (!inserted && it->second != candidate) {
        it->second = candidate;
        changed = true;
      }
      changed = changed || inserted;
    }
    if (!changed) break;
  }

  PipelineGraph graph;
  std::size_t highest = 0;
  for (const auto& [id, level] : levels) highest = std::max(highest, level);
  // Sized from the highest level, so every level found above is a valid index; without steps a
  // single zero remains.
  graph.level_sizes.assign(highest + 1, 0);
  for (const config::PipelineStep& step : steps) {
    const std::size_t level = levels[step.id];
    ++graph.level_sizes[level];
    graph.nodes.push_back({step.id, label_of(step), level, NodeStatus::Pending});
  }
  StatusFold fold;
  for (const events::Event& event : events) fold.add(event);
  fold.apply(graph);
  return graph;
}

std::vector<Line> graph_pane_lines(const std::optional<PipelineGraph>& graph,
                                   const std::optional<std::string>& graph_error,
                                   std::size_t selected_step, bool focused, int outer_width) {
  std::vector<Line> lines;
  // An error does not end the pane: a graph built from substitute steps may be present too and is
  // drawn below it.
  if (graph_error) {
    lines.push_back({{safe(*graph_error), fg(kYellow)}});
    lines.emplace_back();
  }
  if (!graph) {
    lines.push_back({{"no pipeline selected", kMuted}});
    return lines;
  }
  if (graph->nodes.empty()) {
    lines.push_back({{"(empty pipeline)", kMuted}});
    lines.emplace_back();
    return lines;
  }

  // Box width including both borders. A pane narrower than 26 columns still gets a box of 24,
  // wider than its inside.
  const long box = std::clamp<long>(std::max(outer_width - 2, 0), 24, 60);
  const long inner = box - 2;
  const bool valid = selected_step < graph->nodes.size();
  for (std::size_t level = 0; level < graph->level_sizes.size(); ++level) {
    if (level > 0)
      lines.push_back({{std::string(static_cast<std::size_t>(inner / 2 + 1), ' ') + "│", kMuted}});
    std::string header = " Level " + std::to_string(level + 1) +
                         (graph->level_sizes[level] >= 2 ? " (parallel)" : "") + " ";
    const long header_chars = static_cast<long>(char_count(header));
    // Corner, dash, header, fill and corner add up to the box width: with box 24, " Level 1 " has
    // 9 characters, the fill is 22 - 1 - 9 = 12, and 2 + 9 + 12 + 1 = 24.
    lines.push_back({{"╭─" + header + repeat("─", inner - 1 - header_chars) + "╮", kMuted}});
    for (const GraphNode& node : graph->nodes) {
      if (node.level != level) continue;
      const bool marked = focused && valid && node.id == graph->nodes[selected_step].id;
      const std::string id = safe(node.id);
      // Borders with their spaces take 4 columns and the two marks with theirs another 4, leaving
      // box - 8 for the id. At box 24, 16 characters fit whole; a longer id keeps 15 plus the
      // ellipsis.
      const std::string shown =
          static_cast<long>(char_count(id)) <= box - 8
              ? id
              : take_chars(id, static_cast<std::size_t>(std::max(box - 9, 0L))) + "…";
      std::string middle = std::string(marked ? "▸" : " ") + " " +
                           std::string(node_status_mark(node.status)) + " " + shown;
      Style style = fg(node_status_color(node.status));
      style.bold = marked;
      style.reversed = marked;
      // Counted in characters, as the marks take several bytes each in UTF-8 and size() would make
      // the padding too short.
      const long pad = box - 4 - static_cast<long>(char_count(middle));
      lines.push_back(
          {{"│ ", kMuted},
           {std::move(middle), style},
           {std::string(static_cast<std::size_t>(std::max(pad, 0L)), ' ') + " │", kMuted}});
    }
    lines.push_back({{"╰" + repeat("─", inner) + "╯", kMuted}});
  }
  lines.emplace_back();
  if (valid) {
    const GraphNode& node = graph->nodes[selected_step];
    lines.push_back({{"node: ", kMuted}, {safe(node.id), Style{}.bolded()}});
    if (!node.label.empty()) lines.push_back({{"agent: ", kMuted}, {safe(node.label), Style{}}});
    lines.push_back({{"status: ", kMuted},
                     {std::string(node_status_mark(node.status)) + " " +
                          std::string(node_status_name(node.status)),
                      Style{}}});
  }
  return lines;
}

}  // namespace kavo::cli::observe
