/*
 * Opens an ncurses screen and paints Buffers on it. present walks the cells, skips those unchanged
 * since the last frame and turns the others into wide glyphs with attributes and a colour pair.
 * look_of and find_look choose that pair from the colour abilities that open recorded, creating
 * pairs on demand and remembering them in pairs_. The object owns the ncurses handle: a move
 * passes it on, and close gives it up.
 */
#include "cli/observe/screen.hpp"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <langinfo.h>
#include <locale.h>
#include <term.h>
#include <wchar.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kavo::cli::observe {
namespace {

// Channel value of step i of the colour cube: 0, 95, 135, 175, 215, 255 for 0 to 5. The first step
// is larger than the rest, hence the special case.
int level(int i) {
  return i == 0 ? 0 : 55 + 40 * i;
}

// ncurses draws UTF-8 glyphs only when the locale's codeset is UTF-8.
void use_utf8_locale() {
  setlocale(LC_ALL, "");
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || std::strcmp(codeset, "UTF-8") != 0) setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace

// Searches the 6x6x6 cube (16 to 231) and the gray ramp (232 to 255). Entries 0 to 15 are left out
// because terminals let users restyle them.
int nearest_palette_index(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  int best = 16;
  long best_distance = std::numeric_limits<long>::max();
  for (int index = 16; index < 256; ++index) {
    int pr, pg, pb;
    if (index < 232) {
      const int cube = index - 16;
      // The offset is a three-digit number in base 6: index 196 gives 180, digits 5, 0, 0, so the
      // colour is 255, 0, 0.
      pr = level(cube / 36);
      pg = level((cube / 6) % 6);
      pb = level(cube % 6);
    } else {
      // The ramp runs from 8 at index 232 to 238 at 255, without pure black or white.
      pr = pg = pb = 8 + 10 * (index - 232);
    }
    const long distance = static_cast<long>(r - pr) * (r - pr) +
                          static_cast<long>(g - pg) * (g - pg) +
                          static_cast<long>(b - pb) * (b - pb);
    // A strict comparison keeps the lowest index on a tie: 4, 4, 4 is 48 away from both 16 and
    // 232, and 16 is returned.
    if (distance < best_distance) {
      best_distance = distance;
      best = index;
    }
  }
  return best;
}

std::expected<Screen, std::string> Screen::open() {
  return open(stdout, stdin);
}

std::expected<Screen, std::string> Screen::open(FILE* output, FILE* input) {
  // The locale has to be set before ncurses starts, since it decides how characters are drawn.
  use_utf8_locale();
  int err = 0;
  // With an error slot ncurses reports a missing terminal instead of exiting.
  if (setupterm(nullptr, fileno(output), &err) != OK) {
    const char* term = std::getenv("TERM");
    // setupterm leaves 0 for a type it cannot find or use as a full terminal; other values are
    // reported as numbers.
    if (err == 0)
      return std::unexpected("unknown terminal type '" + std::string(term ? term : "") + "'");
    return std::unexpected("no usable terminal description (setupterm error " +
                           std::to_string(err) + ")");
  }
  ::screen* handle = newterm(nullptr, output, input);
  if (handle == nullptr) return std::unexpected(std::string("cannot start the terminal screen"));
  // From here the destructor undoes newterm.
  Screen out(handle);
  if (has_colors()) {
    start_color();
    // Lets -1 stand for the terminal's own colours, which find_look uses for Color::Kind::Default.
    use_default_colors();
    out.colors_ = COLORS;
    // With direct colour a colour number is the packed RGB value itself. tigetflag returns -1 for
    // a name that is no boolean capability, so only a positive answer counts.
    out.direct_ = tigetflag(const_cast<char*>("RGB")) > 0 || COLORS >= (1 << 24);
  }
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  return out;
}

Screen::Screen(::screen* handle) : handle_(handle) {}

// Empties the other handle, so its destructor closes nothing. The cached last look is not carried
// over; the next lookup fills it again.
Screen::Screen(Screen&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      direct_(other.direct_),
      colors_(other.colors_),
      pairs_(std::move(other.pairs_)),
      last_(std::move(other.last_)),
      last_cols_(other.last_cols_),
      last_lines_(other.last_lines_) {}

Screen::~Screen() {
  close();
}

void Screen::close() {
  // An empty handle means moved from or already closed, which makes repeated calls harmless.
  if (handle_ == nullptr) return;
  curs_set(1);
  endwin();
  delscreen(handle_);
  handle_ = nullptr;
}

int Screen::width() const {
  // COLS and LINES are ncurses globals that resizeterm updates, so the size is current once a
  // resize has been handled.
  return COLS;
}
int Screen::height() const {
  return LINES;
}

Screen::Look Screen::look_of(const CellStyle& style) {
  // Neighbouring cells mostly share a style; the palette search is costly.
  if (last_look_ && last_look_->first == style) return last_look_->second;
  const Look found = find_look(style);
  last_look_ = std::pair{style, found};
  return found;
}

// Maps both colours to numbers, then finds or registers their pair. When no pair can be made, the
// text still appears in the default pair 0.
Screen::Look Screen::find_look(const CellStyle& style) {
  Look look;
  // May also set look.dim, so it has to run before look is returned.
  const auto number = [&](const Color& color) -> int {
    switch (color.kind) {
      case Color::Kind::Default:
        return -1;
      case Color::Kind::Rgb:
        // 255, 128, 0 becomes 0xFF8000.
        if (direct_) return (color.r << 16) | (color.g << 8) | color.b;
        if (colors_ >= 256) return nearest_palette_index(color.r, color.g, color.b);
        // With fewer than 256 colours every RGB colour is shown as blue.
        return COLOR_BLUE;
      case Color::Kind::Palette:
        if (color.index >= 8 && colors_ < 16) {
          // Below 16 colours the bright ones do not exist: dark gray is a dim default.
          if (color.index == 8) look.dim = true;
          // Bright index 9 becomes 1, its normal counterpart.
          return color.index == 8 ? -1 : color.index - 8;
        }
        return color.index;
    }
    return -1;
  };
  if (colors_ == 0) {
    look.dim = style.fg == kDarkGray;
    return look;
  }
  const int fg_number = number(style.fg);
  const int bg_number = number(style.bg);
  const auto key = std::pair{fg_number, bg_number};
  auto it = pairs_.find(key);
  if (it == pairs_.end()) {
    // Ids start at 1, because ncurses reserves pair 0 for the default colours.
    const int id = static_cast<int>(pairs_.size()) + 1;
    if (id >= COLOR_PAIRS || init_extended_pair(id, fg_number, bg_number) != OK) return look;
    it = pairs_.emplace(key, id).first;
  }
  look.pair = it->second;
  return look;
}

void Screen::present(const Buffer& buffer) {
  // Buffer and screen can differ in size around a resize; only the part they share is drawn.
  const int width = std::min(buffer.width(), COLS);
  const int height = std::min(buffer.height(), LINES);
  // Cells equal to what the last frame of the same size put there are left to
  // ncurses, which still holds them: a frame costs what changed.
  const bool same_size = last_ && last_->width() == buffer.width() &&
                         last_->height() == buffer.height() && last_cols_ == COLS &&
                         last_lines_ == LINES;
  std::wstring wide;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Cell& cell = buffer.at(x, y);
      if (cell.text.empty()) continue;  // the right half of a wide glyph
      if (same_size) {
        const Cell& before = last_->at(x, y);
        if (before.text == cell.text && before.style == cell.style) continue;
      }
      // A UTF-8 text never decodes to more wide characters than it has bytes; the extra place is
      // for the terminator.
      wide.assign(cell.text.size() + 1, L'\0');
      std::mbstate_t state{};
      const char* source = cell.text.c_str();
      const std::size_t count = std::mbsrtowcs(wide.data(), &source, wide.size(), &state);
      // Bytes that do not decode are shown as one replacement character, so the cell is still
      // overwritten.
      if (count == static_cast<std::size_t>(-1)) {
        wide.assign(L"\uFFFD");
      } else {
        wide.resize(count);
      }
      const Look look = look_of(cell.style);
      int pair = look.pair;
      attr_t attrs = look.dim ? A_DIM : A_NORMAL;
      if (cell.style.bold) attrs |= A_BOLD;
      if (cell.style.italic) attrs |= A_ITALIC;
      if (cell.style.reversed) attrs |= A_REVERSE;
      cchar_t glyph;
      // The pair goes in through the last argument, an ncurses extension, because the short
      // parameter before it cannot hold large pair numbers.
      setcchar(&glyph, wide.c_str(), attrs, 0, &pair);
      // The bottom-right cell's ERR is expected: the cursor cannot move past it.
      (void)mvadd_wch(y, x, &glyph);
    }
  }
  wnoutrefresh(stdscr);
  doupdate();
  // Kept with the terminal size, since present may skip cells only if neither size has changed.
  last_ = buffer;
  last_cols_ = COLS;
  last_lines_ = LINES;
}

void Screen::wait_key() {
  (void)wgetch(stdscr);
}

}  // namespace kavo::cli::observe
