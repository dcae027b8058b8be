// The fork-resume popup: its keys per phase, the progress that finds the new
// run and reads its events, outcomes, and how each phase is drawn.
#include <gtest/gtest.h>

#include "cli/observe/fork.hpp"
#include "cli/observe/ui.hpp"
#include "cli/observe/ui_parts.hpp"
#include "observe/observe_fixture.hpp"

namespace kavo::cli::observe {
namespace {

using testing::ObserveFixture;

// These tests take the fork popup through its phases: confirm, running, then done or failed. Keys
// go through `handle_popup_key` with a starter that records the request instead of launching a
// job, and `fork_progress` and `handle_fork_outcome` are called directly, so the tests decide when
// a new run appears and when a job ends. Some phases are set by hand to reach a state without the
// steps before it. The later tests need no store: they check the layout helpers and draw a popup
// into a buffer of a chosen size.
class ForkTest : public ObserveFixture {
 public:
  // One recorded run of the diamond pipeline, with its graph loaded.
  ObserveApp seeded_app() {
    write_file("pipelines/demo.yml", testing::kDiamond);
    add("run-1", events::PipelineRequested{"demo", {{"topic", "cats"}}}, 0);
    add("run-1", events::WorkflowNodeStarted{"a", "write"}, 1);
    return loaded_app();
  }

  // Requests in the order they were made. The starter returns the new length as the job number, so
  // the first job after a `clear()` is 1 and the second is 2.
  std::vector<std::pair<std::string, std::string>> started;
  ForkStarter starter() {
    // The lambda holds the fixture's pointer, so it must not be kept beyond the test.
    return [this](std::string parent, std::string step) -> std::uint64_t {
      started.emplace_back(parent, step);
      return started.size();
    };
  }

  // A failed ASSERT leaves this helper but not the calling test, which goes on to its next line.
  void press(ObserveApp& app, Key key) {
    auto done = run(handle_popup_key(app, key, starter()));
    ASSERT_TRUE(done.has_value()) << done.error();
  }
};

const Key kEnter = Key::of(KeyCode::Enter);
const Key kEsc = Key::of(KeyCode::Esc);
const Key kQ = Key::character(U'q');
const Key kCtrlC{KeyCode::Char, U'c', true, false};

// Turns the popup's phase into a word that can be compared and printed. The last return catches
// whatever is not named above it, so a phase added to the variant would read as "failed" until it
// gets its own branch.
std::string phase_name(const ObserveApp& app) {
  if (!app.popup) return "none";
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ForkConfirm>) return "confirm";
        if constexpr (std::is_same_v<P, ForkRunning>) return "running";
        if constexpr (std::is_same_v<P, ForkDone>) return "done";
        return "failed";
      },
      app.popup->phase);
}

TEST_F(ForkTest, NothingToForkOpensNothing) {
  ObserveApp empty = loaded_app();
  empty.open_fork_popup();
  EXPECT_FALSE(empty.popup);
  ObserveApp app = seeded_app();
  // Here a run exists and its graph is loaded, but it has no step to fork at, which must stop the
  // popup just as an empty store does.
  app.graph->nodes.clear();
  app.open_fork_popup();
  EXPECT_FALSE(app.popup);
}

TEST_F(ForkTest, PopupKeysByPhase) {
  ObserveApp app = seeded_app();
  struct Case {
    ForkPhase phase;
    Key key;
    const char* after;
    bool starts;
  };
  // q closes the popup only while it asks for confirmation, and Ctrl-C leaves the phase as it is
  // in both phases tried. Enter starts a job from the confirm phase alone, so a second press while
  // running cannot start another.
  const Case cases[] = {
      {ForkConfirm{}, kEnter, "running", true},
      {ForkConfirm{}, kEsc, "none", false},
      {ForkConfirm{}, kQ, "none", false},
      {ForkConfirm{}, kCtrlC, "confirm", false},
      {ForkRunning{}, kQ, "running", false},
      {ForkRunning{}, kCtrlC, "running", false},
      {ForkRunning{}, kEnter, "running", false},
      // Esc hides the popup while the job runs on.
      {ForkRunning{}, kEsc, "none", false},
      {ForkDone{"run-1", kForkedMessage}, kEsc, "none", false},
      {ForkDone{"run-1", kForkedMessage}, kQ, "done", false},
      {ForkFailed{"boom"}, kEnter, "none", false},
      {ForkFailed{"boom"}, kQ, "failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(phase_name(app) + " " + std::to_string(static_cast<int>(c.key.code)));
    // The list belongs to the fixture and outlives a case, so without this the counts would add up
    // over the table.
    started.clear();
    app.open_fork_popup();
    ASSERT_TRUE(app.popup);
    app.popup->phase = c.phase;
    press(app, c.key);
    EXPECT_EQ(phase_name(app), c.after);
    EXPECT_EQ(started.size(), c.starts ? 1u : 0u);
    // The pair is the selected run and the selected step, here the graph's first.
    if (c.starts) EXPECT_EQ(started[0], (std::pair<std::string, std::string>{"run-1", "a"}));
    app.popup.reset();
  }
}

TEST_F(ForkTest, DoneOpensTheNewRun) {
  ObserveApp app = seeded_app();
  add("run-2", events::PipelineRequested{"demo", {{"topic", "dogs"}}}, 5);
  ASSERT_TRUE(run(refresh_runs(app)).has_value());
  // Run-2 started later and holds row 0. Starting from the other row makes the checks below prove
  // that Enter moved the selection.
  app.selected_run = 1;  // run-1
  app.open_fork_popup();
  app.popup->phase = ForkDone{"run-2", kForkedMessage};
  press(app, kEnter);
  EXPECT_FALSE(app.popup);
  EXPECT_EQ(app.runs[app.selected_run].stream_id, "run-2");
  // The selection alone would not be enough: `held` shows that the events loaded are those of the
  // new run too.
  EXPECT_EQ(app.held->stream_id, "run-2");
}

TEST_F(ForkTest, ProgressTakesTheRunStartedSinceTheOpeningAndReadsOnlyNewEvents) {
  ObserveApp app = seeded_app();
  // Two earlier forks of the same run at the same step.
  for (const char* stream : {"fork-old-1", "fork-old-2"}) {
    add(stream, events::PipelineRequested{"demo", {}}, 10);
    add(stream, events::ResumeForked{"run-1", util::Uuid{}, "a"}, 10);
  }
  app.open_fork_popup();
  app.popup->phase = ForkRunning{};
  // The earlier forks at second 10 match in parent and step, so only their time rules them out.
  // The new fork is stamped with this very second, 100, and must still count, so the comparison
  // has to include equality.
  app.popup->opened_at = {testing::kTenOClock + 100, 0};
  ASSERT_TRUE(run(fork_progress(app)).has_value());
  EXPECT_FALSE(app.popup->new_stream);

  add("fork-new", events::PipelineRequested{"demo", {}}, 100);
  add("fork-new", events::ResumeForked{"run-1", util::Uuid{}, "a"}, 100);
  ASSERT_TRUE(run(fork_progress(app)).has_value());
  EXPECT_EQ(app.popup->new_stream, "fork-new");
  EXPECT_EQ(app.popup->live_events.size(), 2u);
  add("fork-new", events::WorkflowNodeStarted{"a", "write"}, 101);
  ASSERT_TRUE(run(fork_progress(app)).has_value());
  // Three events, not five: the second call appends the one new event to the two already read
  // instead of reading the stream again. Stopping here on a mismatch also protects the index 2
  // below.
  ASSERT_EQ(app.popup->live_events.size(), 3u);
  EXPECT_EQ(app.popup->live_events[2].sequence, 3u);
}

TEST_F(ForkTest, AnOutcomeRefreshesTheRunsAndMovesOnlyItsOwnPopup) {
  ObserveApp app = seeded_app();
  add("run-2", events::PipelineRequested{"demo", {}}, 5);
  // No popup: the list is refreshed, nothing else.
  ASSERT_TRUE(run(handle_fork_outcome(app, {std::string("run-2"), "run-1", "a"})).has_value());
  // The app was loaded before run-2 was recorded, so the second row can only come from the
  // refresh.
  EXPECT_EQ(app.runs.size(), 2u);
  EXPECT_FALSE(app.popup);

  app.selected_run = 1;
  app.open_fork_popup();
  started.clear();
  press(app, kEnter);
  // Esc hides the first popup but leaves job 1 unfinished, so the second popup, for the same run
  // and step, belongs to job 2. Parent and step can no longer tell the two apart; the job number
  // has to.
  press(app, kEsc);
  app.open_fork_popup();
  press(app, kEnter);
  ASSERT_EQ(started.size(), 2u);
  // Another job's outcome leaves the popup alone, also one that forked the
  // same step of the same run.
  for (const ForkOutcome& other : {ForkOutcome{std::string("x"), "run-1", "b", 1},
                                   ForkOutcome{std::string("x"), "run-1", "a", 1}}) {
    ASSERT_TRUE(run(handle_fork_outcome(app, other)).has_value());
    EXPECT_EQ(phase_name(app), "running");
  }
  ASSERT_TRUE(
      run(handle_fork_outcome(app, {std::unexpected(std::string("it broke")), "run-1", "a", 2}))
          .has_value());
  // Stops the test on any other phase, for which the `std::get` below would throw.
  ASSERT_EQ(phase_name(app), "failed");
  EXPECT_EQ(std::get<ForkFailed>(app.popup->phase).reason, "it broke");
}

// ---- drawing ----

TEST(PopupLayout, CenteredRectSplitsByWholePercentages) {
  struct Case {
    std::uint16_t px, py;
    Rect area, expected;
  };
  // Each margin is half of the remaining percentage, rounded down before it is applied: for a
  // height of 65 it is 35 / 2 = 17, and 17% of 40 rows gives 6, where 17.5% would give 7. Sizes
  // round down as well, so 70% of 7 columns is 4.
  const Case cases[] = {
      {70, 40, {0, 0, 120, 40}, {18, 12, 84, 16}},
      {80, 65, {0, 0, 120, 40}, {12, 6, 96, 26}},
      {100, 100, {2, 3, 10, 5}, {2, 3, 10, 5}},
      {70, 40, {0, 0, 7, 3}, {1, 0, 4, 1}},
  };
  for (const Case& c : cases) {
    const Rect r = centered_rect(c.px, c.py, c.area);
    EXPECT_EQ((std::vector<int>{r.x, r.y, r.width, r.height}),
              (std::vector<int>{c.expected.x, c.expected.y, c.expected.width, c.expected.height}));
  }
}

TEST(PopupLayout, WrapBreaksAfterTheLastBlankThatFits) {
  struct Case {
    const char* text;
    int width;
    std::vector<std::string> rows;
  };
  // The blank at a break stays on the row it ends: "one two " fills exactly 8 columns. A word
  // without a blank is cut at the width, leading blanks are kept, and an empty text still takes
  // one row.
  const Case cases[] = {
      {"one two three", 8, {"one two ", "three"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"  lead", 10, {"  lead"}},
      {"", 5, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> rows;
    for (const Line& line : wrap_lines({{{c.text, Style{}}}}, c.width)) {
      std::string row;
      for (const Span& span : line) row += span.text;
      rows.push_back(row);
    }
    EXPECT_EQ(rows, c.rows);
  }
}

std::vector<std::string> popup_rows(const ForkPopup& popup, int width = 120, int height = 40) {
  Buffer buffer(width, height);
  draw_fork_popup(buffer, popup);
  return buffer.rows_text();
}

// Looks within single rows, so a text that wraps onto a second row is not found.
bool shows(const std::vector<std::string>& rows, const std::string& text) {
  for (const auto& row : rows)
    if (row.find(text) != std::string::npos) return true;
  return false;
}

TEST(PopupDrawing, ParentWholeOrShortenedAndTheLiveLogKeepsTheLast14) {
  ForkPopup popup;
  popup.fork_step = "b";
  // Never cut by a character: that would name another run.
  const std::string uuid = "2ba3a65b-da55-4155-bc37-0123456756bc";
  struct Case {
    std::string parent;
    std::string shown;
  };
  // An id of 50 characters is shown whole, and the next case has 15 + 36 = 51 and is shortened to
  // its first 10 and last 12. The blank after each expected text proves that the id ends there.
  const Case cases[] = {
      {std::string(50, 'p'), std::string(50, 'p') + " "},
      {"pipeline-greet-" + uuid, "pipeline-g…0123456756bc "},
      {"pipeline-greetings-" + uuid, "pipeline-g…0123456756bc "},
  };
  for (const Case& c : cases) {
    popup.parent_stream = c.parent;
    EXPECT_TRUE(shows(popup_rows(popup), "Fork " + c.shown)) << c.parent;
  }
  EXPECT_TRUE(shows(popup_rows(popup), "[Enter] confirm   [Esc] cancel"));

  popup.phase = ForkRunning{};
  // Knowing the stream is not enough to end the waiting text; it stays until the first live event
  // arrives.
  popup.new_stream = "fork-1";
  EXPECT_TRUE(shows(popup_rows(popup), "(waiting for new stream to appear…)"));
  for (int i = 1; i <= 20; ++i) {
    popup.live_events.push_back(events::Event::create(
        "fork-1", events::WorkflowNodeStarted{"step" + std::to_string(i) + "x", ""}, "engine"));
  }
  const auto rows = popup_rows(popup);
  EXPECT_TRUE(shows(rows, "— live log —"));
  // With 20 events and room for 14, steps 1 to 6 are dropped and step 7 is the oldest shown. The x
  // closes the number, so that one step's name is not the beginning of another's.
  EXPECT_FALSE(shows(rows, "step6x"));
  EXPECT_TRUE(shows(rows, "step7x"));
  EXPECT_TRUE(shows(rows, "step20x"));
}

TEST(PopupDrawing, ASmallAreaLosesItsFooterFirst) {
  ForkPopup popup;
  popup.fork_step = "b";
  popup.parent_stream = "run";
  popup.phase = ForkFailed{"resume failed"};
  // 70% x 40% of 40x15 is 28x6: four inner rows hold the reason, the empty
  // line and the footer's first wrapped row... until the area is too small.
  auto rows = popup_rows(popup, 40, 15);
  EXPECT_TRUE(shows(rows, "resume failed"));
  EXPECT_TRUE(shows(rows, "[Enter/Esc] dismiss"));
  // 40% of 10 rows is 4, and the border takes two. The reason and the empty line use up the rest,
  // which leaves the footer no row.
  rows = popup_rows(popup, 40, 10);  // 28x4: two inner rows
  EXPECT_TRUE(shows(rows, "resume failed"));
  EXPECT_FALSE(shows(rows, "dismiss"));
}

}  // namespace
}  // namespace kavo::cli::observe
