// The fork-resume popup: a bordered box in the middle of the screen whose
// size, colour, title, body and footer follow the popup's phase.
#include <variant>

#include "cli/event_display.hpp"
#include "cli/observe/ui_parts.hpp"
#include "util/text/cut.hpp"

namespace kavo::cli::observe {
namespace {

const Style kMuted = fg(kDarkGray);
// Upper limit on events shown from the live log; the newest ones win.
constexpr std::size_t kLiveLines = 14;

// What differs per phase apart from the body. The percentages are shares of the whole buffer, and
// the strings are literals, so the pointers stay valid.
struct PhaseLook {
  std::uint16_t percent_x, percent_y;
  const char* title;
  Color border;
  const char* footer;
};

// Tests the phases in turn; whatever is not confirm, running or done gets the failed look.
PhaseLook look_of(const ForkPhase& phase) {
  if (std::holds_alternative<ForkConfirm>(phase))
    return {70, 40, "Fork-resume", kCyan, "[Enter] confirm   [Esc] cancel"};
  if (std::holds_alternative<ForkRunning>(phase))
    return {80, 65, "Fork-resume — running", kYellow,
            "(working — Esc to dismiss popup; fork keeps running)"};
  if (std::holds_alternative<ForkDone>(phase))
    return {70, 40, "Fork-resume — done", kGreen, "[Enter] open new run   [Esc] dismiss"};
  return {70, 40, "Fork-resume — failed", kRed, "[Enter/Esc] dismiss"};
}

// The limit is in bytes, not columns: text with multi-byte characters is shortened sooner than its
// width suggests. Folding to one line comes first, so the limit applies to what is displayed.
std::string cut(std::string_view text, std::size_t bytes) {
  return std::string(util::cut_at_char_boundary(one_line(text), bytes));
}

// A run id is shown whole when it fits, else shortened the way the runs pane
// shortens one: an id cut short names another run, or none.
std::string run_id(std::string_view stream) {
  // Measured after one_line, so the 50-byte limit applies to the text as shown: 50 bytes stay
  // whole, 51 go through short_parent.
  std::string shown = one_line(stream);
  if (shown.size() <= 50) return shown;
  return short_parent(shown);
}

// Icon and label carry the event's tone; time, summary and spacing stay quiet so that the label
// stands out. The summary is limited to 80 bytes to keep one event from filling the box.
Line live_line(const events::Event& event) {
  const EventDisplay display = describe_event(event, PayloadTexts::TerminalSafe);
  const Color tone = tone_color(display.tone);
  return {{std::string(display.icon) + " ", fg(tone)},
          {local_time(event.timestamp, "%H:%M:%S") + " ", kMuted},
          {one_line(display.label), fg(tone).bolded()},
          {"  ", Style{}},
          {cut(display.summary, 80), kMuted}};
}

// Builds unwrapped lines, with empty ones as spacing; draw_fork_popup wraps them once the box
// width is known. Texts that come from events or the popup pass through one_line first, here or in
// a helper, so that none breaks the layout.
std::vector<Line> body_of(const ForkPopup& popup) {
  std::vector<Line> lines;
  if (std::holds_alternative<ForkConfirm>(popup.phase)) {
    lines.push_back({{"Fork ", Style{}}, {run_id(popup.parent_stream), kMuted}});
    lines.push_back({{"from step ", Style{}},
                     {one_line(popup.fork_step), fg(kYellow).bolded()},
                     {"?", Style{}}});
    lines.push_back({});
    lines.push_back({{"Steps upstream of the fork are frozen (events copied);", kMuted}});
    lines.push_back({{"this step + DAG-descendants re-run against current configs.", kMuted}});
    lines.push_back({});
    lines.push_back({{"No approval handler is attached — steps tagged", kMuted}});
    lines.push_back({{"RequiresHumanApproval will be denied (fail-closed).", kMuted}});
  } else if (std::holds_alternative<ForkRunning>(popup.phase)) {
    lines.push_back({{"Forking from " + one_line(popup.fork_step), Style{}}});
    lines.push_back({{"Re-executing downstream steps… this may take a while.", kMuted}});
    lines.push_back({});
    // The job can run for a while before its first event is there, so the empty log gets a
    // placeholder instead of a bare heading.
    if (popup.live_events.empty()) {
      lines.push_back({{"(waiting for new stream to appear…)", fg(kDarkGray).italicized()}});
    } else {
      lines.push_back({{"— live log —", kMuted}});
      const std::size_t n = popup.live_events.size();
      // Starts at the last 14 events: with 20 it runs from index 6 to 19, with 10 from 0. The
      // comparison comes first because n is unsigned and the subtraction would wrap for a short
      // log.
      for (std::size_t i = n > kLiveLines ? n - kLiveLines : 0; i < n; ++i) {
        lines.push_back(live_line(popup.live_events[i]));
      }
    }
  } else if (const auto* done = std::get_if<ForkDone>(&popup.phase)) {
    lines.push_back({{one_line(done->message), fg(kGreen)}});
    lines.push_back({});
    lines.push_back({{cut(done->new_stream, 60), kMuted}});
  } else if (const auto* failed = std::get_if<ForkFailed>(&popup.phase)) {
    // An error text may run over several lines (a tool's output, say).
    std::string_view rest = failed->reason;
    // Yields one more line than there are newlines: "a\nb" gives two, an empty reason gives one
    // empty line. When no newline is left, substr(0, npos) takes the whole rest.
    for (;;) {
      const std::size_t end = rest.find('\n');
      lines.push_back({{one_line(rest.substr(0, end)), fg(kRed)}});
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return lines;
}

}  // namespace

void draw_fork_popup(Buffer& buffer, const ForkPopup& popup) {
  const PhaseLook look = look_of(popup.phase);
  const Rect area = centered_rect(look.percent_x, look.percent_y, buffer.area());
  // Blanks the area before the box is drawn, so that cells painted earlier do not show through
  // between the words.
  clear_area(buffer, area);
  std::vector<Line> lines = body_of(popup);
  lines.push_back({});
  // The footer is the last line of the text, so it follows the body instead of sticking to the
  // lower border.
  lines.push_back({{look.footer, fg(kDarkGray).italicized()}});
  const Rect inner = draw_block(buffer, area, look.title, fg(look.border).bolded());
  // Wrapping has to wait for draw_block, which returns the room left inside the border.
  draw_paragraph(buffer, inner, wrap_lines(lines, inner.width));
}

}  // namespace kavo::cli::observe
