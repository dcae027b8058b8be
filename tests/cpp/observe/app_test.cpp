// The state of the observe view under sequences of actions over small stores.
#include <gtest/gtest.h>

#include "observe/observe_fixture.hpp"

namespace kavo::cli::observe {
namespace {

using testing::kDiamond;
using testing::ObserveFixture;
using enum Action;

// These tests drive the state of the observe view without drawing it: they record events in a
// small store, load an app from it, apply actions through `act`, and compare the app's public
// fields. Recorded changes become visible through a Refresh or a fresh `loaded_app`, so the order
// of `add`, `act` and the checks matters. Indexes into runs, steps and events count from zero,
// with runs listed newest first and events oldest first. The table tests replace the store between
// cases, while the others let one app carry its state from step to step.
class ObserveAppTest : public ObserveFixture {};

// The pane lists a window that opens on the last 100 events: with 250 of them it starts at 250 -
// 100 = 150 and selects 249. Enter on the load-earlier row moves the start back by up to 100, so
// 150 becomes 50 and then 0.
TEST_F(ObserveAppTest, EventsPanePaging) {
  struct Case {
    std::size_t events;
    std::vector<std::pair<Action, std::size_t>> actions;  // action, repeats
    // While the load-earlier row is selected this index stays put: 100 ups from 249 stop at 150
    // with `load_earlier` set. Once the window reaches 0 that row is gone, and the selection lands
    // on event 0.
    std::size_t selected_event;
    std::size_t window_start;
    bool load_earlier;
  };
  const Case cases[] = {
      {250, {}, 249, 150, false},
      {250, {{Up, 99}}, 150, 150, false},
      {250, {{Up, 100}}, 150, 150, true},
      {250, {{Up, 101}}, 150, 150, true},  // up on the load-earlier row does nothing
      {250, {{Up, 100}, {Enter, 1}}, 150, 50, true},
      {250, {{Up, 100}, {Enter, 2}}, 0, 0, false},
      {250, {{Up, 100}, {Down, 1}}, 150, 150, false},  // the first listed event, not the next
      {250, {{Down, 5}}, 249, 150, false},
      {100, {}, 99, 0, false},
      {100, {{Up, 120}}, 0, 0, false},
      {99, {}, 98, 0, false},
      {101, {{Up, 100}, {Enter, 1}}, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.events << " events, " << c.actions.size() << " steps");
    // The framework calls SetUp once per test, not per table row, so each case ends the current
    // store and begins a new one. The calls stay paired because the framework's own TearDown
    // closes the last one.
    TearDown();
    SetUp();
    add_run("r", "demo", c.events);
    ObserveApp app = loaded_app();
    // Focus starts on the runs, and two steps pass the graph to reach the events.
    act(app, {NextPane, NextPane});
    for (const auto& [action, times] : c.actions) act(app, action, times);
    EXPECT_EQ(app.selected_event, c.selected_event);
    EXPECT_EQ(app.window_start, c.window_start);
    EXPECT_EQ(app.load_earlier_selected, c.load_earlier);
    EXPECT_EQ(app.focus, Pane::Events);
  }
}

TEST_F(ObserveAppTest, EmptyStore) {
  write_file(".kavo/keep", "");
  ObserveApp app = loaded_app();
  EXPECT_TRUE(app.runs.empty());
  EXPECT_FALSE(app.graph.has_value());
  // Moves and Enter are sent with nothing to select, then a Refresh reloads the empty store. A
  // clamp written as size minus one would wrap to a huge unsigned index here, so the checks below
  // expect plain zeros.
  act(app, {Down, Up, Enter, NextPane, Down, Enter, NextPane, Down, Up, Enter, Refresh});
  EXPECT_EQ(app.selected_run, 0u);
  EXPECT_EQ(app.selected_event, 0u);
  EXPECT_FALSE(app.load_earlier_selected);
  EXPECT_TRUE(app.events.empty());
}

TEST_F(ObserveAppTest, RunSelectionFollowsItsStream) {
  // The last argument is the start in seconds: "mid" at 10 is newer than "old" at 0, which puts
  // "old" in row 1.
  add_run("old", "demo", 2, 0);
  add_run("mid", "demo", 3, 10);
  ObserveApp app = loaded_app("old");
  ASSERT_EQ(app.runs.size(), 2u);
  EXPECT_EQ(app.selected_run, 1u);
  EXPECT_EQ(app.events.size(), 2u);

  // The new run takes row 0 and pushes "old" from row 1 to row 2. The selection must follow the
  // stream, since keeping the number 1 would silently switch to "mid".
  add_run("new", "demo", 4, 20);
  act(app, {Refresh});
  EXPECT_EQ(app.runs[app.selected_run].stream_id, "old");
  EXPECT_EQ(app.selected_run, 2u);

  act(app, {Up});  // moves and loads
  EXPECT_EQ(app.runs[app.selected_run].stream_id, "mid");
  EXPECT_EQ(app.events.size(), 3u);
  act(app, {Up, Up});  // clamped at the top
  EXPECT_EQ(app.selected_run, 0u);
  EXPECT_EQ(app.events.size(), 4u);

  // The newest run's rows vanish: the selection falls back to row 0.
  exec("DELETE FROM events WHERE stream_id = 'new'");
  // With "new" gone the rows are "mid" and "old", so falling back to row 0 selects "mid".
  act(app, {Refresh});
  EXPECT_EQ(app.runs.size(), 2u);
  EXPECT_EQ(app.runs[app.selected_run].stream_id, "mid");
  EXPECT_EQ(app.selected_run, 0u);

  // A --run that matches nothing leaves the newest selected.
  EXPECT_EQ(loaded_app("nope").selected_run, 0u);
}

// A stream that serve ran twice, both requests recorded before either ran:
// two rows, each showing its own events, graph and fork origin.
TEST_F(ObserveAppTest, EachRunOfASharedStreamIsARow) {
  write_file("pipelines/note.yml", "name: note\nsteps:\n  - id: s\n    tool: say\n");
  util::Uuid first = util::Uuid::new_v4();
  util::Uuid second = util::Uuid::new_v4();
  // The correlation id is set before the append, as it is what assigns an event to one of the two
  // runs in the shared stream.
  const auto on = [&](events::EventKind kind, const util::Uuid& corr, std::int64_t seconds) {
    events::Event event = at("notes", std::move(kind), seconds);
    event.correlation_id = corr;
    append(event);
  };
  on(events::PipelineRequested{"note", {{"message", "good"}}}, first, 0);
  ObserveApp app = loaded_app();
  ASSERT_EQ(app.runs.size(), 1u);
  EXPECT_EQ(app.runs[0].run_id, "notes");

  on(events::PipelineRequested{"note", {{"message", "bad"}}}, second, 1);
  // Both runs use the same seconds, and the second request already sits between the first run's
  // events. Neither time nor position in the stream can therefore separate them, only the
  // correlation id.
  for (const auto& [corr, ok] : {std::pair{first, true}, std::pair{second, false}}) {
    on(events::WorkflowNodeStarted{"s", ""}, corr, 2);
    on(events::WorkflowNodeCompleted{"s", ok}, corr, 3);
    on(events::PipelineCompleted{"note", ok, std::nullopt, std::nullopt}, corr, 4);
  }
  act(app, {Refresh});
  ASSERT_EQ(app.runs.size(), 2u);
  // The selected run stays selected when its id gains its number.
  EXPECT_EQ(app.runs[app.selected_run].run_id, "notes#1");
  EXPECT_EQ(app.runs[0].run_id, "notes#2");
  EXPECT_EQ(app.runs[0].status, RunStatus::Failed);
  EXPECT_EQ(app.runs[1].status, RunStatus::Ok);

  // Gives one flag per listed event, true if it belongs to the first run. Four equal flags prove
  // both the count (request, step start, step end, pipeline end) and that no event of the other
  // run slipped in.
  const auto shown = [&] {
    std::vector<bool> own;
    for (const auto& event : app.events) own.push_back(event.correlation_id == first);
    return own;
  };
  EXPECT_EQ(shown(), std::vector<bool>(4, true));
  ASSERT_TRUE(app.graph.has_value());
  EXPECT_EQ(app.graph->nodes[0].status, NodeStatus::Ok);

  act(app, {Up});
  EXPECT_EQ(app.runs[app.selected_run].run_id, "notes#2");
  EXPECT_EQ(shown(), std::vector<bool>(4, false));
  EXPECT_EQ(app.graph->nodes[0].status, NodeStatus::Failed);
  app.open_fork_popup();
  ASSERT_TRUE(app.popup.has_value());
  // The popup carries the numbered run id, because the bare stream name would not say which of the
  // two runs to fork.
  EXPECT_EQ(app.popup->parent_stream, "notes#2");

  const ObserveApp by_id = loaded_app("notes#1");
  EXPECT_EQ(by_id.runs[by_id.selected_run].run_id, "notes#1");
  // A stream id selects the stream's newest run.
  EXPECT_EQ(loaded_app("notes").selected_run, 0u);
}

TEST_F(ObserveAppTest, GraphEnterAndDetails) {
  write_file("pipelines/demo.yml", kDiamond);
  add("r", events::PipelineRequested{"demo", {}});
  add("r", events::WorkflowNodeStarted{"a", ""});
  // These push the start of step a out of the opening window: 1 + 1 + 150 + 1 = 153 events, so the
  // window starts at 53 while that start has index 1.
  for (int i = 0; i < 150; ++i) add("r", events::AgentProcessingStarted{"c"});
  add("r", events::WorkflowNodeStarted{"b", ""});
  ObserveApp app = loaded_app();
  ASSERT_TRUE(app.graph.has_value());
  EXPECT_FALSE(app.graph_error.has_value());
  EXPECT_EQ(app.window_start, 53u);

  // Step a started before the window: Enter selects it all the same.
  act(app, {NextPane, Enter});
  EXPECT_EQ(app.focus, Pane::Events);
  EXPECT_EQ(app.selected_event, 1u);
  EXPECT_EQ(app.window_start, 53u);

  // Step c never started: nothing changes, focus stays on the graph.
  act(app, {PrevPane, Down, Down});
  EXPECT_EQ(app.selected_step, 2u);
  act(app, {Enter});
  EXPECT_EQ(app.focus, Pane::Graph);
  // From step 2 three moves down stop at 3, the last of the diamond's four steps.
  act(app, {Down, Down, Down});
  EXPECT_EQ(app.selected_step, 3u);

  // Reloads of the same run keep the step and the event chosen, and what is
  // shown expanded, while new events arrive.
  act(app, {Refresh});
  EXPECT_EQ(app.selected_step, 3u);
  EXPECT_EQ(app.selected_event, 1u);
  // Enter toggles the body of the selected event: 1 is expanded, then 2 after the move down.
  act(app, {NextPane, Enter, Down, Enter});
  EXPECT_EQ(app.expanded, (std::vector<std::size_t>{1, 2}));
  for (int reload = 0; reload < 3; ++reload) {
    add("r", events::AgentProcessingStarted{"c"});
    act(app, {Refresh});
  }
  EXPECT_EQ(app.events.size(), 156u);
  EXPECT_EQ(app.selected_step, 3u);
  EXPECT_EQ(app.selected_event, 2u);
  // A window computed afresh from 156 events would start at 56. It stays at 53, so the rows do not
  // shift under the reader.
  EXPECT_EQ(app.window_start, 53u);
  EXPECT_EQ(app.expanded, (std::vector<std::size_t>{1, 2}));
  act(app, {Enter});
  EXPECT_EQ(app.expanded, (std::vector<std::size_t>{1}));

  // Another run starts from the default: its newest event, its first step.
  add("s", events::PipelineRequested{"demo", {}});
  add("s", events::WorkflowNodeStarted{"a", ""});
  // NextPane wraps from the events to the runs, and Down acts on the refreshed list, so the
  // Refresh has to come before it.
  act(app, {NextPane, Refresh, Down});
  EXPECT_EQ(app.focus, Pane::Runs);
  EXPECT_EQ(app.held->stream_id, "s");
  EXPECT_TRUE(app.expanded.empty());
  EXPECT_EQ(app.selected_step, 0u);
  EXPECT_EQ(app.selected_event, 1u);
  EXPECT_EQ(app.window_start, 0u);
}

TEST_F(ObserveAppTest, PipelineFileChoice) {
  // Its one step has an id that the diamond lacks, so the ids in the graph tell which file was
  // read.
  const std::string other = "name: x\nsteps:\n  - id: only\n    agent: w\n    task: t\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string pipeline;
    std::vector<std::string> ids;
    std::optional<std::string> error_prefix;
  };
  // In the last three cases a readable file lies exactly where the name would lead: "../secret"
  // gives pipelines/../secret.yml, ".." gives pipelines/...yml and "" gives pipelines/.yml. The
  // error must therefore come from the check of the name, not from a missing file.
  const Case cases[] = {
      {"yml", {{"pipelines/demo.yml", kDiamond}}, "demo", {"a", "b", "c", "d"}, std::nullopt},
      {"yml wins over yaml",
       {{"pipelines/demo.yml", kDiamond}, {"pipelines/demo.yaml", other}},
       "demo",
       {"a", "b", "c", "d"},
       std::nullopt},
      {"yaml", {{"pipelines/demo.yaml", other}}, "demo", {"only"}, std::nullopt},
      {"missing", {}, "demo", {"s2", "s1"}, "pipeline config not loadable: "},
      {"broken",
       {{"pipelines/demo.yml", "steps: ["}},
       "demo",
       {"s2", "s1"},
       "pipeline config not loadable: "},
      // A name from the log never leaves the pipelines folder.
      {"parent",
       {{"secret.yml", other}},
       "../secret",
       {"s2", "s1"},
       "pipeline config not loadable: invalid pipeline name"},
      {"dot dot",
       {{"pipelines/...yml", other}},
       "..",
       {"s2", "s1"},
       "pipeline config not loadable: invalid pipeline name"},
      {"empty",
       {{"pipelines/.yml", other}},
       "",
       {"s2", "s1"},
       "pipeline config not loadable: invalid pipeline name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (const auto& [path, text] : c.files) write_file(path, text);
    add("r", events::PipelineRequested{c.pipeline, {}});
    add("r", events::WorkflowNodeStarted{"s2", ""});
    add("r", events::WorkflowNodeStarted{"s1", ""});
    add("r", events::WorkflowNodeCompleted{"s2", true});
    // The second start of s2 must not move it behind s1, and it turns the status from finished
    // back to running.
    add("r", events::WorkflowNodeStarted{"s2", ""});
    ObserveApp app = loaded_app();
    ASSERT_TRUE(app.graph.has_value());
    std::vector<std::string> ids;
    for (const GraphNode& node : app.graph->nodes) ids.push_back(node.id);
    EXPECT_EQ(ids, c.ids);
    // A failed load still yields a graph, built from the recorded step starts, and the error is
    // kept beside it. Comparing a prefix leaves the loader's own wording free.
    if (c.error_prefix) {
      ASSERT_TRUE(app.graph_error.has_value());
      EXPECT_TRUE(app.graph_error->starts_with(*c.error_prefix)) << *app.graph_error;
      // The substitute is a chain in order of first start.
      EXPECT_EQ(app.graph->level_sizes, (std::vector<std::size_t>{1, 1}));
      EXPECT_EQ(app.graph->nodes[0].status, NodeStatus::Running);
      EXPECT_EQ(app.graph->nodes[0].label, "");
    } else {
      EXPECT_FALSE(app.graph_error.has_value()) << *app.graph_error;
    }
  }
}

}  // namespace
}  // namespace kavo::cli::observe
