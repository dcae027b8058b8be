// The pipeline graph: levels over step lists (cycles and dangling
// dependencies included), statuses from a run's events, and the pane's lines.
#include <gtest/gtest.h>

#include "cli/observe/graph.hpp"

namespace kavo::cli::observe {
namespace {

using config::PipelineStep;

// The default kind names the agent "writer", which the tests expect back as the node's label and
// as the pane's "agent: writer" line.
PipelineStep step(std::string id, std::vector<std::string> deps = {},
                  config::StepKind kind = config::AgentStep{"writer", "t"}) {
  PipelineStep out;
  out.id = std::move(id);
  out.depends_on = std::move(deps);
  out.kind = std::move(kind);
  return out;
}

events::Event started(std::string id) {
  return events::Event::create("r", events::WorkflowNodeStarted{std::move(id), ""}, "engine");
}
events::Event completed(std::string id, bool ok) {
  return events::Event::create("r", events::WorkflowNodeCompleted{std::move(id), ok}, "engine");
}

// Joins the spans and drops their styles, so expectations built on it compare characters alone;
// bold, reversed and colour need a look at the span itself.
std::string text_of(const Line& line) {
  std::string out;
  for (const Span& span : line) out += span.text;
  return out;
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& line : lines) out.push_back(text_of(line));
  return out;
}

TEST(PipelineGraph, LevelsOverStepLists) {
  struct Case {
    const char* name;
    std::vector<PipelineStep> steps;
    std::vector<std::size_t> levels;
    // Indexed by level; a level without nodes still has its entry, 0.
    std::vector<std::size_t> level_sizes;
  };
  // A step sits one level after its deepest dependency: in "diamond" b and c are at 1, so d is at
  // 2. A dependency that names no step counts as level 0, which puts x at 1 and leaves level 0
  // empty. The cycle's {5, 6} is what three in-place passes give: (1, 2), (3, 4), (5, 6). In
  // "repeated id" both nodes named a report 2, one more than b.
  const Case cases[] = {
      {"diamond",
       {step("a"), step("b", {"a"}), step("c", {"a"}), step("d", {"b", "c"})},
       {0, 1, 1, 2},
       {1, 2, 1}},
      {"reverse",
       {step("d", {"b", "c"}), step("c", {"a"}), step("b", {"a"}), step("a")},
       {2, 1, 1, 0},
       {1, 2, 1}},
      {"dangling dependency", {step("x", {"nowhere"})}, {1}, {0, 1}},
      // a and b feed each other: levels grow each pass until the pass bound.
      {"cycle", {step("a", {"b"}), step("b", {"a"})}, {5, 6}, {0, 0, 0, 0, 0, 1, 1}},
      {"no steps", {}, {}, {0}},
      // Two steps with one id share one level entry: the later declaration's.
      {"repeated id", {step("a"), step("b", {"a"}), step("a", {"b"})}, {2, 1, 2}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PipelineGraph graph = render_pipeline_graph(c.steps, {});
    std::vector<std::size_t> levels;
    for (const GraphNode& node : graph.nodes) levels.push_back(node.level);
    EXPECT_EQ(levels, c.levels);
    EXPECT_EQ(graph.level_sizes, c.level_sizes);
  }
}

TEST(PipelineGraph, LabelsAndStatuses) {
  const std::vector<PipelineStep> steps = {step("a"), step("t", {}, config::ToolStep{"grep", {}}),
                                           step("q", {}, config::AskStep{"why", std::nullopt}),
                                           step("s", {}, config::AskStep{"why", "slack"})};
  // The order matters: the second start of a overrides its completion. The last event names no
  // step of the list.
  const std::vector<events::Event> events = {
      started("a"),
      completed("a", true),
      started("a"),  // running again
      started("t"),
      completed("t", false),
      events::Event::create("r", events::StepSkipped{"q", "no"}, "engine"),
      started("gone")};
  const PipelineGraph graph = render_pipeline_graph(steps, events);
  // Stops here on a wrong count, as the lines below index the nodes; 4 also shows that the event
  // for "gone" added none.
  ASSERT_EQ(graph.nodes.size(), 4u);
  EXPECT_EQ(graph.nodes[0].label, "writer");
  EXPECT_EQ(graph.nodes[1].label, "tool:grep");
  EXPECT_EQ(graph.nodes[2].label, "ask:caller");
  EXPECT_EQ(graph.nodes[3].label, "ask:slack");
  EXPECT_EQ(graph.nodes[0].status, NodeStatus::Running);
  EXPECT_EQ(graph.nodes[1].status, NodeStatus::Failed);
  EXPECT_EQ(graph.nodes[2].status, NodeStatus::Pending);
}

TEST(PipelineGraph, PaneLinesByWidth) {
  const std::string long_id(40, 'x');
  const PipelineGraph graph =
      render_pipeline_graph({step("a"), step(long_id, {"a"}), step("c", {"a"})}, {});
  struct Case {
    int width;
    std::vector<std::string> lines;
  };
  // The box is two columns narrower than the pane, 36 for 38, but not below 24. A step row spends
  // 6 columns before the id and 3 on the ellipsis, a space and the border, so a cut id keeps 24 -
  // 9 = 15 or 36 - 9 = 27 characters. The connector follows half a box width of spaces, 12 or 18.
  const Case cases[] = {
      // A narrow pane still gets 24-column boxes; the id is cut to 15 and "…".
      {20,
       {"╭─ Level 1 ────────────╮", "│ ▸ · a                │", "╰──────────────────────╯",
        "            │", "╭─ Level 2 (parallel) ─╮", "│   · xxxxxxxxxxxxxxx… │",
        "│   · c                │", "╰──────────────────────╯", "", "node: a", "agent: writer",
        "status: · Pending"}},
      {38,
       {"╭─ Level 1 ────────────────────────╮", "│ ▸ · a                            │",
        "╰──────────────────────────────────╯", "                  │",
        "╭─ Level 2 (parallel) ─────────────╮", "│   · xxxxxxxxxxxxxxxxxxxxxxxxxxx… │",
        "│   · c                            │", "╰──────────────────────────────────╯", "",
        "node: a", "agent: writer", "status: · Pending"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(texts(graph_pane_lines(graph, std::nullopt, 0, true, c.width)), c.lines);
  }
  // Wide panes cap the box at 60 columns and show the whole id.
  const auto wide = texts(graph_pane_lines(graph, std::nullopt, 0, true, 100));
  // The title with its left corner takes 11 columns and the right corner 1, so 48 dashes fill the
  // 60.
  EXPECT_EQ(
      wide[0], "╭─ Level 1 " + [] {
        std::string s;
        for (int i = 0; i < 48; ++i) s += "─";
        return s;
      }() + "╮");
  // Row 5 comes after the first box's three rows, the connector and the second title; 6 + 40 + 12
  // + 2 columns make 60.
  EXPECT_EQ(wide[5], "│   · " + long_id + std::string(12, ' ') + " │");
}

TEST(PipelineGraph, MarkerDetailsAndShortForms) {
  const PipelineGraph graph = render_pipeline_graph({step("a"), step("b", {"a"})}, {});
  // Without focus no marker, but the details of the selected step stay.
  const auto unfocused = graph_pane_lines(graph, std::nullopt, 1, false, 30);
  EXPECT_TRUE(text_of(unfocused[5]).starts_with("│   · b ")) << text_of(unfocused[5]);
  EXPECT_EQ(text_of(unfocused.back()), "status: · Pending");
  // The details close the pane as node, agent and status, which puts the node line third from the
  // end.
  EXPECT_EQ(text_of(unfocused[unfocused.size() - 3]), "node: b");

  const auto focused = graph_pane_lines(graph, std::nullopt, 1, true, 30);
  // Span 0 holds what precedes the marker, so the highlight covers the marker, the status sign and
  // the id.
  const Span& marked = focused[5][1];
  EXPECT_EQ(marked.text, "▸ · b");
  EXPECT_TRUE(marked.style.bold && marked.style.reversed);
  EXPECT_EQ(marked.style.fg, kDarkGray);

  // An agent-less step shows no agent line; an out-of-range selection no details.
  const PipelineGraph bare = render_pipeline_graph({step("s", {}, config::AgentStep{})}, {});
  EXPECT_EQ(texts(graph_pane_lines(bare, std::nullopt, 0, false, 30)).back(), "status: · Pending");
  EXPECT_EQ(texts(graph_pane_lines(bare, std::nullopt, 9, false, 30)).back(), "");

  EXPECT_EQ(texts(graph_pane_lines(std::nullopt, std::nullopt, 0, true, 30)),
            std::vector<std::string>{"no pipeline selected"});
  // The same shape that a list without steps renders to: no nodes and one level of size 0.
  EXPECT_EQ(texts(graph_pane_lines(PipelineGraph{{}, {0}}, std::nullopt, 0, true, 30)),
            (std::vector<std::string>{"(empty pipeline)", ""}));
  // The error goes above the usual content. Its escape byte becomes U+FFFD, so "[2J" shows as text
  // instead of reaching the terminal as a clear-screen sequence.
  const auto with_error = graph_pane_lines(
      std::nullopt, std::string("pipeline config not loadable: x\x1b[2J"), 0, true, 30);
  EXPECT_EQ(texts(with_error), (std::vector<std::string>{"pipeline config not loadable: x\uFFFD[2J",
                                                         "", "no pipeline selected"}));
  EXPECT_EQ(with_error[0][0].style.fg, kYellow);
}

}  // namespace
}  // namespace kavo::cli::observe
