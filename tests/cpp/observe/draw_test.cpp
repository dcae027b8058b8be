// Frames of the observe view: a golden frame of a small project, the styles
// that carry meaning (focus, selection, tones), the layout's edge cases, the
// local time zone, and text from the log that holds control characters.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "cli/observe/ui.hpp"
#include "observe/observe_fixture.hpp"

namespace kavo::cli::observe {
namespace {

using testing::kDiamond;
using testing::kTenOClock;
using testing::ObserveFixture;
using enum Action;

class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

std::string frame_text(const Buffer& buffer) {
  std::string out;
  for (const std::string& row : buffer.rows_text()) out += row + "\n";
  return out;
}

Buffer draw(const ObserveApp& app, int width = 120, int height = 40) {
  Buffer buffer(width, height);
  draw_observe(buffer, app);
  return buffer;
}

// The row holding `needle`, or -1.
int row_of(const Buffer& buffer, std::string_view needle) {
  const auto rows = buffer.rows_text();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

class DrawTest : public ObserveFixture {
 public:
  // Two runs of the diamond pipeline, the newer one forked and finished.
  void seed() {
    write_file("pipelines/demo.yml", kDiamond);
    add("run-1", events::PipelineRequested{"demo", {{"topic", "cats"}}}, 0);
    add("run-1", events::WorkflowNodeStarted{"a", "write"}, 1);
    add("run-1", events::WorkflowNodeCompleted{"a", true}, 2);
    add("run-1", events::WorkflowNodeStarted{"b", "grep"}, 3);
    add("run-2", events::PipelineRequested{"demo", {{"topic", "dogs"}}}, 60);
    add("run-2", events::ResumeForked{"pipeline-demo-0123456789abcdef", util::Uuid{}, "b"}, 61);
    add("run-2", events::WorkflowNodeStarted{"b", "grep"}, 62);
    add("run-2", events::WorkflowNodeCompleted{"b", false}, 63);
    add("run-2", events::ResponseReady{"c", "first line\nsecond line"}, 64);
    add("run-2", events::PipelineCompleted{"demo", false, std::nullopt, "b failed"}, 3725);
  }
};

TEST_F(DrawTest, GoldenFrame) {
  TimeZone utc("UTC");
  seed();
  ObserveApp app = loaded_app();
  act(app, {NextPane, NextPane, Up, Enter});
  const std::string actual = frame_text(draw(app));
  // From the absolute source folder: the compiler may see this file by a path
  // relative to the build folder, which points nowhere from another directory.
  const auto golden =
      std::filesystem::path(KAVO_SOURCE_DIR) / "tests/cpp/observe/frames/overview.txt";
  if (getenv("KAVO_UPDATE_FRAMES") != nullptr) {
    // Renamed into place whole, so that no reader ever finds it half written.
    const auto fresh = golden.string() + ".new";
    std::ofstream(fresh) << actual;
    std::filesystem::rename(fresh, golden);
    GTEST_SKIP() << "rewrote " << golden;
  }
  std::ifstream in(golden);
  ASSERT_TRUE(in) << "cannot read " << golden;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

TEST_F(DrawTest, Styles) {
  TimeZone utc("UTC");
  seed();
  ObserveApp app = loaded_app();
  act(app, {NextPane});  // graph focused
  const Buffer buffer = draw(app);
  // Focused border cyan and bold, the others dark gray, titles in the default style.
  EXPECT_EQ(buffer.at(33, 0).style, (CellStyle{kCyan, kDefault, true, false, false}));
  EXPECT_EQ(buffer.at(0, 0).style, (CellStyle{kDarkGray, kDefault, false, false, false}));
  EXPECT_EQ(buffer.at(34, 0).style, CellStyle{});
  EXPECT_EQ(buffer.at(0, 39).style.fg, kDarkGray);  // help line

  // The selected run (three rows: forked) has the selection background on
  // every row across the inner width; its text keeps its own colours.
  const Color selected = Color::rgb(40, 55, 90);
  for (int row = 1; row <= 3; ++row) {
    for (int col = 1; col <= 31; ++col) {
      ASSERT_EQ(buffer.at(col, row).style.bg, selected) << col << "," << row;
      ASSERT_TRUE(buffer.at(col, row).style.bold);
    }
  }
  EXPECT_EQ(buffer.at(4, 4).style.bg, kDefault);
  EXPECT_EQ(buffer.at(1, 1).text, "»");
  EXPECT_EQ(buffer.at(3, 1).text, "✗");
  EXPECT_EQ(buffer.at(3, 1).style.fg, kRed);
  EXPECT_EQ(buffer.at(3, 3).style.fg, kMagenta);  // the fork line

  // Event tones: a failed step completion in red, its time dark gray.
  const int failed = row_of(buffer, "✗ 10:01:03 WF:b");
  ASSERT_GE(failed, 0);
  const std::string row = buffer.rows_text()[static_cast<std::size_t>(failed)];
  EXPECT_EQ(buffer.at(71, failed + 1).style.fg, kDarkGray);
  int label_col = 0;
  for (int col = 70; col < 120; ++col) {
    if (buffer.at(col, failed).text == "W") {
      label_col = col;
      break;
    }
  }
  ASSERT_GT(label_col, 0) << row;
  EXPECT_EQ(buffer.at(label_col, failed).style.fg, kRed);
  EXPECT_TRUE(buffer.at(label_col, failed).style.bold);
  EXPECT_EQ(buffer.at(label_col - 2, failed).style.fg, kDarkGray);
}

TEST_F(DrawTest, TimesFollowTheLocalZone) {
  seed();
  ObserveApp app = loaded_app();
  TimeZone tokyo("Asia/Tokyo");
  const Buffer buffer = draw(app);
  EXPECT_GE(row_of(buffer, "01-01 19:01 · 1:01:05"), 0);
  EXPECT_GE(row_of(buffer, "20:02:05"), 0);
}

TEST(DrawEdges, LayoutCases) {
  TimeZone utc("UTC");
  ObserveApp app({}, nullptr);
  app.frozen = true;
  Buffer empty = draw(app, 100, 10);
  EXPECT_TRUE(empty.rows_text()[0].starts_with("┌Runs (0) · frozen─")) << empty.rows_text()[0];
  EXPECT_NE(empty.rows_text()[0].find("┌Pipeline─"), std::string::npos);
  EXPECT_NE(empty.rows_text()[9].find("f freeze (frozen)"), std::string::npos);
  EXPECT_EQ(empty.at(1, 1).text, " ");  // no selection symbol

  RunSummary base;
  base.pipeline = "p";
  base.started_at = {kTenOClock, 0};
  RunSummary short_parent = base, long_parent = base, long_prompt = base;
  short_parent.stream_id = "s1";
  short_parent.fork = ForkOrigin{std::string(24, 'a'), "x"};
  long_parent.stream_id = "s2";
  long_parent.fork = ForkOrigin{"0123456789" + std::string(3, 'm') + "abcdefghijkl", "y"};
  long_prompt.stream_id = "s3";
  long_prompt.prompt = std::string(79, 'p') + "é";  // the 80-byte cut ends inside é
  app.runs = {short_parent, long_parent, long_prompt};
  app.frozen = false;
  const Buffer runs = draw(app, 320, 20);
  EXPECT_GE(row_of(runs, "p  01-01 10:00 · —"), 0);
  EXPECT_GE(row_of(runs, "↩ from " + std::string(24, 'a') + ":x"), 0);
  EXPECT_GE(row_of(runs, "↩ from 0123456789…abcdefghijkl:y"), 0);
  const int prompt_row = row_of(runs, std::string(79, 'p'));
  ASSERT_GE(prompt_row, 0);
  EXPECT_EQ(runs.rows_text()[static_cast<std::size_t>(prompt_row)].find("é"), std::string::npos);

  // window_start 5 with event 3 selected and no load-earlier row: nothing selected.
  for (int i = 0; i < 8; ++i) {
    events::Event event = events::Event::create("s", events::AgentProcessingStarted{"c"}, "e");
    event.timestamp = {kTenOClock, 0};
    app.events.push_back(event);
  }
  app.window_start = 5;
  app.selected_event = 3;
  app.focus = Pane::Events;
  const Buffer unselected = draw(app);
  for (int row = 1; row < 39; ++row) ASSERT_NE(unselected.at(73, row).text, "»") << row;
  EXPECT_GE(row_of(unselected, "« Load earlier (5 more) — Enter"), 0);
  EXPECT_EQ(unselected.at(74, 1).style.italic, true);
}

TEST(DrawEdges, EventBodies) {
  TimeZone utc("UTC");
  ObserveApp app({}, nullptr);
  events::Event event = events::Event::create("s", events::ResponseReady{"c", "\nend"}, "e");
  event.timestamp = {kTenOClock, 0};
  app.events = {event};
  app.expanded = {0};
  const auto rows = draw(app, 100, 10).rows_text();
  // "conversation: c", "", "end": the empty line is left out.
  EXPECT_NE(rows[2].find("  conversation: c"), std::string::npos) << rows[2];
  EXPECT_NE(rows[3].find("  end"), std::string::npos) << rows[3];
  EXPECT_EQ(rows[4].find("end"), std::string::npos);

  // A pane 10 columns wide still wraps bodies in pieces of 10 characters
  // (each cut again at the pane's edge).
  app.expanded.clear();
  app.events[0].kind = events::ResponseReady{"c", "abcdefghijklmnopqrstuvwxyz"};
  const Buffer narrow = draw(app, 25, 12);
  const auto narrow_rows = narrow.rows_text();
  const int first = row_of(narrow, "  abcd");
  ASSERT_GE(first, 0);
  EXPECT_NE(narrow_rows[static_cast<std::size_t>(first + 1)].find("  klmn"), std::string::npos);
  EXPECT_NE(narrow_rows[static_cast<std::size_t>(first + 2)].find("  uvwx"), std::string::npos);
}

TEST(DrawEdges, EventBodiesWrapInPiecesOfThePaneWidthEvenBetweenWords) {
  TimeZone utc("UTC");
  ObserveApp app({}, nullptr);
  events::Event event = events::Event::create("s", events::ResponseReady{"c", ""}, "e");
  event.timestamp = {kTenOClock, 0};
  app.events = {event};
  struct Case {
    int width;  // of the screen; the events pane has 40 % of it
    std::string body;
    std::vector<std::string> rows;  // the start of each body row, in order
  };
  const Case cases[] = {
      // A 10-column pane: pieces of 10 characters, each cut again at the edge.
      {25, "abc defghijkl mno pqrstu", {"  abc ", "  jkl ", "  rstu"}},
      // A 40-column pane: pieces of 40 - 2 - 2 - 2 = 34 characters.
      {100,
       "alpha beta gamma delta epsilon zeta eta theta iota kappa",
       {"  alpha beta gamma delta epsilon zet", "  a eta theta iota kappa"}},
  };
  for (const Case& c : cases) {
    app.events[0].kind = events::ResponseReady{"c", c.body};
    const Buffer frame = draw(app, c.width, 12);
    const auto rows = frame.rows_text();
    int row = row_of(frame, c.rows[0]);
    ASSERT_GE(row, 0) << c.width << "\n" << frame_text(frame);
    for (const auto& expected : c.rows) {
      EXPECT_NE(rows[static_cast<std::size_t>(row)].find(expected), std::string::npos)
          << c.width << " row " << row << ": " << rows[static_cast<std::size_t>(row)];
      ++row;
    }
  }
}

TEST_F(DrawTest, ControlCharactersNeverReachTheBuffer) {
  add("r\x1b]0;x\x07", events::PipelineRequested{"p\x1b[1m", {{"topic", "a\x1b[2Jb\tc"}}}, 0);
  add("r\x1b]0;x\x07", events::ResponseReady{"c", "line\x1b[31m\r\nnext\x9b"}, 1);
  add("r\x1b]0;x\x07", events::WorkflowNodeStarted{"st\x1b[Kep", ""}, 2);
  ObserveApp app = loaded_app();
  act(app, {NextPane, NextPane, Up, Enter});
  const Buffer buffer = draw(app);
  EXPECT_GE(row_of(buffer, "topic=a\uFFFD[2Jb c"), 0);
  for (int y = 0; y < buffer.height(); ++y) {
    for (int x = 0; x < buffer.width(); ++x) {
      for (unsigned char byte : buffer.at(x, y).text) {
        ASSERT_FALSE(byte < 0x20 || byte == 0x7F) << x << "," << y;
      }
      ASSERT_NE(buffer.at(x, y).text, "\u009b");
    }
  }
}

TEST(Canvas, WidthsAndCuts) {
  Buffer buffer(4, 2);
  buffer.set_text(0, 0, "ab漢", Style{}, 4);   // fits exactly
  buffer.set_text(0, 1, "abc漢", Style{}, 4);  // the wide glyph does not fit: a blank
  EXPECT_EQ(buffer.rows_text(), (std::vector<std::string>{"ab漢", "abc"}));
  EXPECT_EQ(buffer.at(3, 0).text, "");
  EXPECT_EQ(text_columns("a漢\t"), 4);
  EXPECT_EQ(take_chars("é漢x", 2), "é漢");
  EXPECT_EQ(take_chars("ab", 5), "ab");
}

}  // namespace
}  // namespace kavo::cli::observe
