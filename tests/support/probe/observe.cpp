// observe-frame: the observe view's start-up over a project's store, a list
// of actions applied as the keys would, and the frame that results, as text
// (and, per --cell, one cell's glyph and style as JSON).
#include <charconv>
#include <iostream>

#include "cli/observe/app.hpp"
#include "cli/observe/data.hpp"
#include "cli/observe/screen.hpp"
#include "cli/observe/ui.hpp"
#include "cli/setup.hpp"
#include "probe.hpp"
#include "util/async/runtime.hpp"
#include "util/json/writer.hpp"

namespace kavo::probe {
namespace {

using cli::observe::Action;

constexpr std::string_view kUsage =
    "observe-frame PROJECT_DIR [--run STREAM] [--size COLSxROWS] [--do ACTIONS] "
    "[--cell COL,ROW]... [--tty] [--popup confirm|running[=STREAM]|done=STREAM|failed=TEXT]";

// Accepts only a whole, non-negative number, so callers never have to deal with negative sizes,
// positions or repeat counts.
std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Splits at the first separator and needs a number on both sides. With 'x', "80x24" gives 80 and
// 24, while "80x24x2" fails because "24x2" is not a number.
std::optional<std::pair<int, int>> parse_pair(std::string_view text, char separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  auto first = parse_int(text.substr(0, at));
  auto second = parse_int(text.substr(at + 1));
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

std::optional<Action> action_named(std::string_view name) {
  // Names must match this table exactly, including lower case.
  static constexpr std::pair<std::string_view, Action> kNames[] = {
      {"down", Action::Down},        {"up", Action::Up},
      {"enter", Action::Enter},      {"tab", Action::NextPane},
      {"backtab", Action::PrevPane}, {"freeze", Action::ToggleFreeze},
      {"refresh", Action::Refresh}};
  for (const auto& [known, action] : kNames) {
    if (known == name) return action;
  }
  return std::nullopt;
}

// "down,enter*3": each name, "NAME*N" repeated N times.
std::optional<std::vector<Action>> parse_actions(std::string_view text) {
  // "down,enter*3" becomes Down, Enter, Enter, Enter. Empty text gives an empty list, which is
  // valid and applies nothing.
  std::vector<Action> actions;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // Without a comma the rest is emptied, which ends the loop. "down," ends the same way and is
    // accepted, whereas "down,,up" fails on the empty name in the middle.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    int times = 1;
    if (const std::size_t star = item.find('*'); star != std::string_view::npos) {
      auto count = parse_int(item.substr(star + 1));
      // A count of 0 is allowed and adds nothing, but the name before the star still has to be a
      // known one.
      if (!count) return std::nullopt;
      times = *count;
      item = item.substr(0, star);
    }
    auto action = action_named(item);
    if (!action) return std::nullopt;
    actions.insert(actions.end(), static_cast<std::size_t>(times), *action);
  }
  return actions;
}

std::string cell_json(const cli::observe::Buffer& buffer, int col, int row) {
  util::JsonWriter out;
  out.begin_object();
  out.key("col");
  out.number(col);
  out.key("row");
  out.number(row);
  // Only the upper bounds are tested, because parse_int has already refused negative positions. A
  // cell outside the frame is reported with the values of a default Cell and is not an error.
  const bool inside = col < buffer.width() && row < buffer.height();
  const cli::observe::Cell blank;
  const cli::observe::Cell& cell = inside ? buffer.at(col, row) : blank;
  out.key("text");
  out.string(cell.text);
  out.key("fg");
  out.string(cli::observe::color_name(cell.style.fg));
  out.key("bg");
  out.string(cli::observe::color_name(cell.style.bg));
  out.key("bold");
  out.boolean(cell.style.bold);
  out.key("italic");
  out.boolean(cell.style.italic);
  out.key("reversed");
  out.boolean(cell.style.reversed);
  out.end_object();
  return out.take();
}

// Opens the popup as R would, then puts it in the named phase.
asio::awaitable<std::expected<void, std::string>> apply_popup(cli::observe::ObserveApp& app,
                                                              std::string spec) {
  namespace ob = cli::observe;
  app.open_fork_popup();
  // The app may have nothing to open a popup for in its current state, and the phases below would
  // then write through an empty popup.
  if (!app.popup) co_return std::unexpected(std::string("no popup to open"));
  const std::size_t eq = spec.find('=');
  const std::string word = spec.substr(0, eq);
  // "done" has no value, while "done=" has an empty one, and only the second passes the value
  // checks below.
  const std::optional<std::string> value =
      eq == std::string::npos ? std::nullopt : std::optional(spec.substr(eq + 1));
  // The popup stays as open_fork_popup left it, so there is no phase to set.
  if (word == "confirm" && !value) co_return std::expected<void, std::string>{};
  if (word == "running") {
    app.popup->phase = ob::ForkRunning{};
    if (value) {
      app.popup->new_stream = *value;
      // With a stream named, its stored events are loaded so that the running popup has something
      // to show. Plain "running" changes the phase alone.
      auto events = co_await ob::read_stream_events(app.store, *value);
      if (!events) co_return std::unexpected(std::move(events.error()));
      app.popup->live_events = std::move(*events);
    }
    co_return std::expected<void, std::string>{};
  }
  if (word == "done" && value) {
    app.popup->phase = ob::ForkDone{*value, ob::kForkedMessage};
    co_return std::expected<void, std::string>{};
  }
  if (word == "failed" && value) {
    app.popup->phase = ob::ForkFailed{*value};
    co_return std::expected<void, std::string>{};
  }
  // The bare word "usage" is a marker that observe_frame turns into the usage text and status 2;
  // other errors end with 1. Unknown words, "confirm=x" and "done" without a value arrive here.
  co_return std::unexpected(std::string("usage"));
}

// All arguments are checked before the store is touched. Then the app is started, the actions and
// the popup are applied in that order, and the frame is drawn once from the resulting state.
int observe_frame(std::span<const std::string> args) {
  if (args.empty()) return usage_error(kUsage);
  std::optional<std::string> run;
  int cols = 120;
  int rows = 40;
  std::vector<Action> actions;
  std::vector<std::pair<int, int>> cells;
  bool tty = false;
  std::optional<std::string> popup;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& flag = args[i];
    const bool has_value = i + 1 < args.size();
    // The only flag without a value, so it is tested before has_value, which would refuse it in
    // last place.
    if (flag == "--tty") {
      tty = true;
    } else if (!has_value) {
      return usage_error(kUsage);
    } else if (flag == "--popup") {
      popup = args[++i];
    } else if (flag == "--run") {
      run = args[++i];
    } else if (flag == "--size") {
      auto size = parse_pair(args[++i], 'x');
      // parse_pair lets zero through, but a frame needs at least one column and one row.
      if (!size || size->first == 0 || size->second == 0) return usage_error(kUsage);
      std::tie(cols, rows) = *size;
    } else if (flag == "--do") {
      auto parsed = parse_actions(args[++i]);
      if (!parsed) return usage_error(kUsage);
      // Repeated --do lists are joined in order, and --cell collects in the same way. For --run,
      // --size and --popup the last one counts.
      actions.insert(actions.end(), parsed->begin(), parsed->end());
    } else if (flag == "--cell") {
      auto cell = parse_pair(args[++i], ',');
      if (!cell) return usage_error(kUsage);
      cells.push_back(*cell);
    } else {
      return usage_error(kUsage);
    }
  }

  const std::filesystem::path dir = args[0];
  auto backend = cli::locate_project_store(dir);
  if (!backend) return fail(backend.error());
  // A missing store file is reported here, before the view's start-up tries to read from it.
  if (auto present = cli::require_store_file(*backend); !present) return fail(present.error());
  util::CurrentThreadRuntime runtime;
  auto app = runtime.block_on(cli::observe::start_observe(*backend, dir, run));
  if (!app) return fail(app.error());
  for (Action action : actions) {
    // Each action runs to its end before the next one, so it acts on the state the earlier ones
    // left, as separate key presses would.
    auto done = runtime.block_on(cli::observe::apply_action(*app, action));
    if (!done) return fail(done.error());
  }

  if (popup) {
    // Comes after the actions, so the popup opens on whatever they have selected.
    auto applied = runtime.block_on(apply_popup(*app, *popup));
    if (!applied) return applied.error() == "usage" ? usage_error(kUsage) : fail(applied.error());
  }

  // On a terminal the frame takes the screen's own size and stays until a key is pressed. This
  // branch returns early, so --size and --cell have no effect with --tty.
  if (tty) {
    auto screen = cli::observe::Screen::open();
    if (!screen) return fail(screen.error());
    cli::observe::Buffer buffer(screen->width(), screen->height());
    cli::observe::draw_observe(buffer, *app);
    screen->present(buffer);
    screen->wait_key();
    return 0;
  }

  cli::observe::Buffer buffer(cols, rows);
  cli::observe::draw_observe(buffer, *app);
  for (const std::string& line : buffer.rows_text()) std::cout << line << '\n';
  // The cell lines follow the rows of the frame, one for each --cell in the order given, so a
  // reader can split the output after the known number of rows.
  for (const auto& [col, row] : cells) std::cout << cell_json(buffer, col, row) << '\n';
  return 0;
}

KAVO_PROBE_COMMAND("observe-frame", kUsage, observe_frame);

}  // namespace
}  // namespace kavo::probe
