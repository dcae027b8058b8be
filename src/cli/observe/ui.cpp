/*
 * Paints a frame in one pass from the app state, which it only reads. draw_observe splits the
 * width into three panes; each pane function draws its border first, then fills the inner
 * rectangle it gets back. The runs and events panes hand draw_list a row count and a callback that
 * builds the lines of one item, so row numbers and state indexes must agree. Pipeline names,
 * prompts, labels and event bodies pass through one_line or escape_controls before they are cut or
 * placed in a Line.
 */
#include "cli/observe/ui.hpp"

#include <time.h>

#include <algorithm>

#include "cli/display_text.hpp"
#include "cli/event_display.hpp"
#include "cli/observe/app.hpp"
#include "cli/observe/graph.hpp"
#include "cli/observe/ui_parts.hpp"
#include "util/text/cut.hpp"
#include "util/text/escape_controls.hpp"
#include "util/text/utf8.hpp"

namespace kavo::cli::observe {

std::string one_line(std::string_view text) {
  return util::escape_controls(text, util::Newline::Replace);
}

// Tones 0 to 6 index the table, so 2 gives red; a tone of 7 or more falls back to the default
// colour instead of reading past the end.
Color tone_color(std::uint8_t tone) {
  static constexpr Color kTones[7] = {kDefault, kGreen, kRed, kYellow, kCyan, kMagenta, kDarkGray};
  return tone < 7 ? kTones[tone] : kDefault;
}

// Local time through the C library; UTC when it cannot convert.
std::string local_time(util::UtcTime time, const char* format) {
  const time_t seconds = static_cast<time_t>(time.seconds);
  struct tm local{};
  char text[64];
  // strftime returns 0 when the result does not fit and leaves the buffer unspecified, so the text
  // is used only after both calls succeed.
  if (localtime_r(&seconds, &local) != nullptr && strftime(text, sizeof text, format, &local) > 0) {
    return text;
  }
  const util::CivilTime civil = util::to_civil(time);
  struct tm utc{};
  // tm counts months from 0, so civil month 3 becomes 2. Year and weekday stay zero, so this
  // fallback serves formats made of month, day and clock fields, like the two used below.
  utc.tm_mon = static_cast<int>(civil.date.month) - 1;
  utc.tm_mday = static_cast<int>(civil.date.day);
  utc.tm_hour = static_cast<int>(civil.hour);
  utc.tm_min = static_cast<int>(civil.minute);
  utc.tm_sec = static_cast<int>(civil.second);
  return strftime(text, sizeof text, format, &utc) > 0 ? std::string(text) : std::string();
}

namespace {

const Style kMuted = fg(kDarkGray);
const Style kFocusedBorder = fg(kCyan).bolded();
const Style kHighlight = Style{}.on(Color::rgb(40, 55, 90)).bolded();
constexpr std::string_view kSymbol = "» ";
constexpr std::size_t kPromptBytes = 80;

// The return after the switch covers a value outside the enum, which is drawn as running, here and
// in status_glyph.
Color status_color(RunStatus status) {
  switch (status) {
    case RunStatus::Running:
      return kYellow;
    case RunStatus::Ok:
      return kGreen;
    case RunStatus::Failed:
      return kRed;
    case RunStatus::NotRun:
      return kDarkGray;
  }
  return kYellow;
}

std::string_view status_glyph(RunStatus status) {
  switch (status) {
    case RunStatus::Running:
      return "◷";
    case RunStatus::Ok:
      return "✓";
    case RunStatus::Failed:
      return "✗";
    case RunStatus::NotRun:
      return "–";
  }
  return "◷";
}

// Counts the characters first, then steps over the surplus from the front: 30 characters with a
// count of 12 skip 18. Each step is at least one byte, so the loop moves on even for a sequence
// length of 0.
std::string last_chars(std::string_view text, std::size_t count) {
  std::size_t total = char_count(text);
  std::size_t skip = total > count ? total - count : 0;
  std::size_t pos = 0;
  while (skip > 0 && pos < text.size()) {
    pos += std::max<std::size_t>(util::utf8_sequence_length(text, pos), 1);
    --skip;
  }
  return std::string(text.substr(pos));
}

// Builds two rows for a run and a third when it was forked. The prompt is flattened before the
// cut, so the limit of 80 bytes applies to the escaped text.
std::vector<Line> run_item(const RunSummary& run) {
  std::string when = local_time(run.started_at, "%m-%d %H:%M") + " · " +
                     (run.duration ? format_duration(*run.duration) : std::string("—"));
  std::vector<Line> lines;
  lines.push_back({{std::string(status_glyph(run.status)) + " ", fg(status_color(run.status))},
                   {one_line(run.pipeline), fg(kDefault).bolded()},
                   {"  ", Style{}},
                   {std::move(when), kMuted}});
  const std::string prompt = one_line(run.prompt);
  lines.push_back({{"  " + std::string(util::cut_at_char_boundary(prompt, kPromptBytes)), kMuted}});
  if (run.fork) {
    lines.push_back({{"  ↩ from " + short_parent(one_line(run.fork->parent_stream_id)) + ":" +
                          one_line(run.fork->fork_at_step),
                      fg(kMagenta)}});
  }
  return lines;
}

std::vector<Line> event_item(const events::Event& event, bool expanded, int outer_width) {
  const EventDisplay display = describe_event(event, PayloadTexts::TerminalSafe);
  const std::string indent(static_cast<std::size_t>(display.depth) * 2, ' ');
  const Color tone = tone_color(display.tone);
  std::vector<Line> lines;
  lines.push_back({{indent + std::string(display.icon) + " ", fg(tone)},
                   {local_time(event.timestamp, "%H:%M:%S") + " ", kMuted},
                   {one_line(display.label), fg(tone).bolded()}});

  // An outer width of 40 at depth 1 gives 38, 36 and then 32, the last step taking off the body's
  // own indent of 4. The floor of 10 characters also lets the loop below end, since pieces of zero
  // characters would never use up the line.
  const int a = std::max(outer_width - 2, 0);
  const int b = std::max(a - 2, 0);
  const int c = std::max(b - (2 * display.depth + 2), 0);
  const std::size_t piece_chars = static_cast<std::size_t>(std::max(c, 10));
  const std::string body =
      util::escape_controls(expanded ? display.detail : display.summary, util::Newline::Keep);
  std::string_view rest = body;
  // Splits the body at line breaks; an empty line yields no row, because the inner loop does not
  // run for it.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Pieces of a fixed number of characters, blanks counted like any other:
    // the pane is narrow, and breaking at words is left to the popup.
    while (!line.empty()) {
      std::string piece = take_chars(line, piece_chars);
      line.remove_prefix(piece.size());
      lines.push_back({{indent + "  " + piece, kMuted}});
    }
  }
  return lines;
}

void draw_runs(Buffer& buffer, Rect area, const ObserveApp& app) {
  std::string title = "Runs (" + std::to_string(app.runs.size()) + ")";
  if (app.frozen) title += " · frozen";
  const Rect inner =
      draw_block(buffer, area, title, app.focus == Pane::Runs ? kFocusedBorder : kMuted);
  std::optional<std::size_t> selected;
  if (!app.runs.empty()) selected = app.selected_run;
  draw_list(
      buffer, inner, app.runs.size(), [&](std::size_t i) { return run_item(app.runs[i]); },
      selected, kHighlight, kSymbol);
}

void draw_graph(Buffer& buffer, Rect area, const ObserveApp& app) {
  std::string title = "Pipeline";
  if (app.selected_run < app.runs.size())
    title += ": " + one_line(app.runs[app.selected_run].pipeline);
  const Rect inner =
      draw_block(buffer, area, title, app.focus == Pane::Graph ? kFocusedBorder : kMuted);
  draw_paragraph(buffer, inner,
                 graph_pane_lines(app.graph, app.graph_error, app.selected_step,
                                  app.focus == Pane::Graph, area.width));
}

void draw_events(Buffer& buffer, Rect area, const ObserveApp& app) {
  const Rect inner = draw_block(buffer, area, "Events (" + std::to_string(app.events.size()) + ")",
                                app.focus == Pane::Events ? kFocusedBorder : kMuted);
  // Clamped so that the subtraction below cannot wrap. With 500 events and a window start of 300
  // there are 201 rows: the load row and 200 events.
  const std::size_t start = std::min(app.window_start, app.events.size());
  const std::size_t earlier = start > 0 ? 1 : 0;
  const std::size_t count = earlier + (app.events.size() - start);
  std::optional<std::size_t> selected;
  if (app.load_earlier_selected) {
    selected = 0;
  } else if (!app.events.empty() && start <= app.selected_event) {
    // In that example event 310 sits on row 310 - 300 + 1 = 11. An event before the window has no
    // row and stays unselected, which also keeps this subtraction from wrapping.
    selected = app.selected_event - start + earlier;
  }
  const auto item = [&](std::size_t i) -> std::vector<Line> {
    if (earlier == 1 && i == 0) {
      return {{{"« Load earlier (" + std::to_string(start) + " more) — Enter",
                fg(kDarkGray).italicized()}}};
    }
    // Undoes the mapping above: row 11 gives 300 + 11 - 1 = 310.
    const std::size_t index = start + i - earlier;
    const bool expanded =
        std::find(app.expanded.begin(), app.expanded.end(), index) != app.expanded.end();
    return event_item(app.events[index], expanded, area.width);
  };
  draw_list(buffer, inner, count, item, selected, kHighlight, kSymbol);
}

}  // namespace

// From 25 characters on the result has 23, so a shortened id is always shorter than the whole one.
std::string short_parent(std::string_view parent) {
  if (char_count(parent) < 25) return std::string(parent);
  return take_chars(parent, 10) + "…" + last_chars(parent, 12);
}

std::string take_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    pos += std::max<std::size_t>(util::utf8_sequence_length(text, pos), 1);
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

void draw_observe(Buffer& buffer, const ObserveApp& app) {
  const int width = buffer.width();
  const int height = buffer.height();
  if (width <= 0 || height <= 0) return;
  const int main_rows = std::max(height - 1, 0);
  // Integer division rounds down and the events pane takes the remainder: a width of 101 gives 28,
  // 32 and 41 columns.
  const int runs_width = width * 28 / 100;
  const int graph_width = width * 32 / 100;
  draw_runs(buffer, {0, 0, runs_width, main_rows}, app);
  draw_graph(buffer, {runs_width, 0, graph_width, main_rows}, app);
  draw_events(buffer, {runs_width + graph_width, 0, width - runs_width - graph_width, main_rows},
              app);
  const std::string help =
      std::string("q quit  Tab cycle  ↑↓ nav  Enter expand/focus  f freeze (") +
      (app.frozen ? "frozen" : "live") + ")  r refresh  R fork-resume";
  buffer.set_text(0, height - 1, help, kMuted, width);
  // Drawn last, so that it lies over the panes.
  if (app.popup) draw_fork_popup(buffer, *app.popup);
}

}  // namespace kavo::cli::observe
