/*
 * Paints frames into a grid of cells and lays out the widgets on it. Text takes one path: bytes
 * are decoded to scalar values, controls are replaced, the width is measured and the glyph lands
 * in its cell. text_columns measures through the same steps as set_text, so layout and drawing
 * agree. Styles are patched onto what a cell already has, and later painting covers earlier
 * painting, so the order of calls within a widget decides the result.
 */
#include "cli/observe/canvas.hpp"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <map>

#include "util/text/utf8.hpp"

namespace kavo::cli::observe {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// wcwidth answers for the locale of the calling thread; the widths must not
// depend on how the process was started, so they are asked in a UTF-8 locale.
locale_t utf8_locale() {
  // Created once and kept for the life of the process. The second name is tried where the first is
  // not installed; if both fail the handle is null, and uselocale with a null handle leaves the
  // thread's locale unchanged.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return l != nullptr ? l : newlocale(LC_CTYPE_MASK, "en_US.UTF-8", nullptr);
  }();
  return loc;
}

// length is the number of bytes to advance, at least 1 even for a malformed byte, so loops over a
// text always end.
struct Decoded {
  char32_t value;
  std::size_t length;
};

// A sequence length of 0 yields the replacement character and skips one byte, so decoding resumes
// at the next. For the three bytes E2 94 80 the masks leave 2, 0x14 and 0, which shift together to
// 0x2500.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const std::size_t length = util::utf8_sequence_length(text, pos);
  if (length == 0) return {kReplacement, 1};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (length) {
    case 1:
      return {byte(0), 1};
    case 2:
      return {static_cast<char32_t>(((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
    case 3:
      return {static_cast<char32_t>(((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) |
                                    (byte(2) & 0x3F)),
              3};
    default:
      return {static_cast<char32_t>(((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) |
                                    ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F)),
              4};
  }
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// What a cell shows for a scalar value: a TAB is one blank, other controls
// never reach the terminal.
char32_t shown(char32_t c) {
  if (c == '\t') return ' ';
  if (is_control(c)) return kReplacement;
  return c;
}

// Flags are only ever added: a style with bold unset does not remove bold from the cell. Taking it
// away needs reset_style.
void patch(CellStyle& cell, const Style& style) {
  if (style.fg) cell.fg = *style.fg;
  if (style.bg) cell.bg = *style.bg;
  cell.bold = cell.bold || style.bold;
  cell.italic = cell.italic || style.italic;
  cell.reversed = cell.reversed || style.reversed;
}

// The far edges are clamped from x0 and y0 upwards, so a rectangle outside the buffer becomes
// empty, not negative. On a width of 10, x = -2 with width 5 becomes x = 0 with width 3.
Rect clip(Rect rect, int width, int height) {
  const int x0 = std::clamp(rect.x, 0, width);
  const int y0 = std::clamp(rect.y, 0, height);
  const int x1 = std::clamp(rect.x + rect.width, x0, width);
  const int y1 = std::clamp(rect.y + rect.height, y0, height);
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

std::string color_name(Color color) {
  switch (color.kind) {
    case Color::Kind::Default:
      return "default";
    case Color::Kind::Rgb:
      return "rgb(" + std::to_string(color.r) + "," + std::to_string(color.g) + "," +
             std::to_string(color.b) + ")";
    case Color::Kind::Palette:
      break;
  }
  static constexpr const char* kNames[16] = {
      "black",     "red",          "green",     "yellow",   "blue",       "magenta",
      "cyan",      "gray",         "darkgray",  "lightred", "lightgreen", "lightyellow",
      "lightblue", "lightmagenta", "lightcyan", "white"};
  // The mask keeps the lookup inside the 16 names; index 17 would read entry 1.
  return kNames[color.index & 15];
}

int char_columns(char32_t c) {
  // Printable ASCII is answered without the locale switch below.
  if (c >= 0x20 && c < 0x7F) return 1;
  if (is_control(c)) return 1;
  // uselocale changes the calling thread only, and the previous locale is put back right after the
  // query so that other code on this thread does not notice.
  const locale_t previous = uselocale(utf8_locale());
  const int width = wcwidth(static_cast<wchar_t>(c));
  uselocale(previous);
  if (width < 0) return 1;
  return std::min(width, 2);
}

int text_columns(std::string_view text) {
  int columns = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    columns += char_columns(shown(d.value));
    pos += d.length;
  }
  return columns;
}

// Negative sizes become 0 before the multiplication; cast to size_t they would ask for a huge
// grid.
Buffer::Buffer(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

void Buffer::set_style(Rect rect, const Style& style) {
  const Rect r = clip(rect, width_, height_);
  for (int y = r.y; y < r.y + r.height; ++y) {
    for (int x = r.x; x < r.x + r.width; ++x) patch(cells_[index(x, y)].style, style);
  }
}

void Buffer::reset_style(Rect rect) {
  const Rect r = clip(rect, width_, height_);
  for (int y = r.y; y < r.y + r.height; ++y) {
    for (int x = r.x; x < r.x + r.width; ++x) cells_[index(x, y)].style = CellStyle{};
  }
}

int Buffer::set_text(int x, int y, std::string_view text, const Style& style, int max_width) {
  // There is no clipping on the left: a negative x or a row outside the buffer writes nothing and
  // returns x unchanged.
  if (y < 0 || y >= height_ || x < 0) return x;
  const int end = std::min(width_, x + std::max(max_width, 0));
  std::string glyph;
  for (std::size_t pos = 0; pos < text.size() && x < end;) {
    const Decoded d = decode_at(text, pos);
    pos += d.length;
    const char32_t c = shown(d.value);
    const int columns = char_columns(c);
    if (columns == 0) {
      // A combining mark joins the glyph before it.
      if (x > 0) util::append_utf8(cells_[index(x - 1, y)].text, c);
      continue;
    }
    Cell& cell = cells_[index(x, y)];
    patch(cell.style, style);
    // With end = 5, a wide glyph at x = 4 would need column 5, so column 4 gets a blank and
    // writing stops there.
    if (columns == 2 && x + 1 >= end) {
      cell.text = " ";
      ++x;
      break;
    }
    glyph.clear();
    util::append_utf8(glyph, c);
    cell.text = glyph;
    if (columns == 2) {
      // The second column holds no text, so rows_text yields the glyph once, but it takes the
      // style so that a background covers both halves.
      Cell& next = cells_[index(x + 1, y)];
      next.text.clear();
      patch(next.style, style);
    }
    x += columns;
  }
  return x;
}

int Buffer::set_line(int x, int y, const Line& line, int max_width) {
  // The end is fixed from the starting column, so each span gets only what the spans before it
  // left over.
  const int end = x + std::max(max_width, 0);
  for (const Span& span : line) {
    if (x >= end) break;
    x = set_text(x, y, span.text, span.style, end - x);
  }
  return x;
}

std::vector<std::string> Buffer::rows_text() const {
  std::vector<std::string> rows;
  rows.reserve(static_cast<std::size_t>(height_));
  for (int y = 0; y < height_; ++y) {
    std::string row;
    for (int x = 0; x < width_; ++x) row += cells_[index(x, y)].text;
    // On an all-blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole row
    // is erased.
    row.erase(row.find_last_not_of(' ') + 1);
    rows.push_back(std::move(row));
  }
  return rows;
}

Rect draw_block(Buffer& buffer, Rect area, std::string_view title, const Style& border) {
  if (area.width <= 0 || area.height <= 0) return {area.x, area.y, 0, 0};
  const int right = area.x + area.width - 1;
  const int bottom = area.y + area.height - 1;
  for (int x = area.x; x <= right; ++x) {
    buffer.set_text(x, area.y, "─", border, 1);
    buffer.set_text(x, bottom, "─", border, 1);
  }
  for (int y = area.y; y <= bottom; ++y) {
    buffer.set_text(area.x, y, "│", border, 1);
    buffer.set_text(right, y, "│", border, 1);
  }
  // The corners come after the edges because both edge loops also write the corner cells.
  buffer.set_text(area.x, area.y, "┌", border, 1);
  buffer.set_text(right, area.y, "┐", border, 1);
  buffer.set_text(area.x, bottom, "└", border, 1);
  buffer.set_text(right, bottom, "┘", border, 1);
  // The title keeps the default style whatever the border's.
  const int title_width = std::min(text_columns(title), std::max(area.width - 2, 0));
  // set_text only patches, so the border's colours would show through the title unless these cells
  // are reset first.
  buffer.reset_style({area.x + 1, area.y, title_width, 1});
  buffer.set_text(area.x + 1, area.y, title, Style{}, area.width - 2);
  return {area.x + 1, area.y + 1, std::max(area.width - 2, 0), std::max(area.height - 2, 0)};
}

void draw_paragraph(Buffer& buffer, Rect area, const std::vector<Line>& lines) {
  for (int row = 0; row < area.height && row < static_cast<int>(lines.size()); ++row) {
    buffer.set_line(area.x, area.y + row, lines[static_cast<std::size_t>(row)], area.width);
  }
}

void draw_list(Buffer& buffer, Rect area, std::size_t count, const ListItem& item,
               std::optional<std::size_t> selected, const Style& highlight,
               std::string_view symbol) {
  if (area.width <= 0 || area.height <= 0 || count == 0) return;
  if (selected && *selected >= count) selected.reset();
  // Each item is built at most once per call, though it is asked for both when measuring and when
  // drawing. References into a std::map stay valid as further items are inserted, which lines_of
  // relies on.
  std::map<std::size_t, std::vector<Line>> built;
  const auto lines_of = [&](std::size_t i) -> const std::vector<Line>& {
    auto it = built.find(i);
    if (it == built.end()) it = built.emplace(i, item(i)).first;
    return it->second;
  };
  const auto height_of = [&](std::size_t i) { return static_cast<int>(lines_of(i).size()); };

  // The first shown item: the view moves down only as far as it must for the
  // selected item to be the last that fits. Walking back from the selection
  // asks for at most an area's height of items.
  std::size_t first = 0;
  // With two-row items, a height of 5 and item 3 selected, item 2 brings the used rows to 4 and
  // item 1 would make 6, so the view starts at item 2.
  if (selected) {
    int used = height_of(*selected);
    first = *selected;
    while (first > 0 && used + height_of(first - 1) <= area.height) used += height_of(--first);
  }

  const int shift = selected ? text_columns(symbol) : 0;
  int y = area.y;
  for (std::size_t i = first; i < count; ++i) {
    const std::vector<Line>& lines = lines_of(i);
    const int rows = static_cast<int>(lines.size());
    if (y + rows > area.y + area.height) break;
    if (selected && *selected == i) {
      // The highlight goes on before the item's lines, so colours that a span sets itself win over
      // it. The symbol marks only the item's first row.
      buffer.set_style({area.x, y, area.width, rows}, highlight);
      buffer.set_text(area.x, y, symbol, Style{}, area.width);
    }
    for (int row = 0; row < rows; ++row) {
      buffer.set_line(area.x + shift, y + row, lines[static_cast<std::size_t>(row)],
                      area.width - shift);
    }
    y += rows;
  }
}

}  // namespace kavo::cli::observe

namespace kavo::cli::observe {
namespace {

// Splits `length` into (100 - percent) / 2 %, percent % and the rest.
std::pair<int, int> middle_part(int length, std::uint16_t percent) {
  // Percentages above 100 count as 100, which keeps the margin from going negative. A length of 25
  // at 60 percent gives a margin of 20 percent, so 5 before, 15 in the middle and 5 left over.
  const int margin = (100 - std::min<int>(percent, 100)) / 2;
  const int first = length * margin / 100;
  const int middle = length * std::min<int>(percent, 100) / 100;
  return {first, middle};
}

// style points into the lines passed to wrap_lines, so a Glyph must not outlive them.
struct Glyph {
  std::string text;
  const Style* style;
  int columns;
};

}  // namespace

void clear_area(Buffer& buffer, Rect area) {
  // Resetting comes first, since writing blanks in a default Style would leave the old colours and
  // flags in place.
  buffer.reset_style(area);
  for (int y = area.y; y < area.y + area.height; ++y) {
    buffer.set_text(area.x, y, std::string(static_cast<std::size_t>(std::max(area.width, 0)), ' '),
                    Style{}, area.width);
  }
}

Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, Rect area) {
  const auto [top, height] = middle_part(area.height, percent_y);
  const auto [left, width] = middle_part(area.width, percent_x);
  return {area.x + left, area.y + top, width, height};
}

std::vector<Line> wrap_lines(const std::vector<Line>& lines, int width) {
  std::vector<Line> rows;
  if (width <= 0) return rows;
  for (const Line& line : lines) {
    std::vector<Glyph> glyphs;
    for (const Span& span : line) {
      std::size_t pos = 0;
      while (pos < span.text.size()) {
        const std::size_t len =
            std::max<std::size_t>(util::utf8_sequence_length(span.text, pos), 1);
        std::string text = span.text.substr(pos, len);
        const int columns = text_columns(text);
        glyphs.push_back({std::move(text), &span.style, columns});
        pos += len;
      }
    }
    // An empty line still takes up one empty row, so blank lines survive wrapping.
    if (glyphs.empty()) {
      rows.emplace_back();
      continue;
    }
    std::size_t start = 0;
    while (start < glyphs.size()) {
      std::size_t end = start;  // one past the last glyph that fits
      int used = 0;
      std::optional<std::size_t> last_blank;
      while (end < glyphs.size() && used + glyphs[end].columns <= width) {
        used += glyphs[end].columns;
        if (glyphs[end].text == " ") last_blank = end;
        ++end;
      }
      // Taking at least one glyph guarantees progress; otherwise a two-column glyph at width 1
      // would loop forever.
      if (end == start) end = start + 1;  // a glyph wider than the row
      // Breaks at a blank only when glyphs remain, so a rest that fits stays whole. At width 7,
      // "hello world" first fits up to the "w"; the blank at 5 moves the end back to 6, giving
      // "hello " and "world".
      if (end < glyphs.size() && last_blank) end = *last_blank + 1;
      Line row;
      for (std::size_t i = start; i < end; ++i) {
        // Neighbouring glyphs of equal style are joined again, so a row holds few spans instead of
        // one per glyph.
        if (!row.empty() && row.back().style == *glyphs[i].style) {
          row.back().text += glyphs[i].text;
        } else {
          row.push_back({glyphs[i].text, *glyphs[i].style});
        }
      }
      rows.push_back(std::move(row));
      start = end;
    }
  }
  return rows;
}

}  // namespace kavo::cli::observe
