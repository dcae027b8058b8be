// The drawing surface of the terminal browser: a grid of cells, each holding
// one glyph and its style, and the few widgets the screen is made of (bordered
// blocks, paragraphs of styled lines, selectable lists of multi-line items).
// A frame is painted here in full and only then handed to the terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::cli::observe {

struct Color {
  enum class Kind : std::uint8_t { Default, Palette, Rgb };
  Kind kind = Kind::Default;
  std::uint8_t index = 0;  // palette index 0-15
  std::uint8_t r = 0, g = 0, b = 0;

  static constexpr Color palette(std::uint8_t i) { return {Kind::Palette, i, 0, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {Kind::Rgb, 0, r, g, b};
  }
  friend bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color kDefault{};
inline constexpr Color kRed = Color::palette(1);
inline constexpr Color kGreen = Color::palette(2);
inline constexpr Color kYellow = Color::palette(3);
inline constexpr Color kBlue = Color::palette(4);
inline constexpr Color kMagenta = Color::palette(5);
inline constexpr Color kCyan = Color::palette(6);
inline constexpr Color kDarkGray = Color::palette(8);

// "default", "red", "darkgray", "rgb(40,55,90)", ...
[[nodiscard]] std::string color_name(Color color);

// A style as widgets ask for it: colours left unset keep what the cell has.
struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  bool bold = false;
  bool italic = false;
  bool reversed = false;

  [[nodiscard]] Style on(Color color) const {
    Style out = *this;
    out.bg = color;
    return out;
  }
  [[nodiscard]] Style bolded() const {
    Style out = *this;
    out.bold = true;
    return out;
  }
  [[nodiscard]] Style italicized() const {
    Style out = *this;
    out.italic = true;
    return out;
  }

  friend bool operator==(const Style&, const Style&) = default;
};

[[nodiscard]] inline Style fg(Color color) {
  Style out;
  out.fg = color;
  return out;
}

struct Span {
  std::string text;
  Style style;
};

using Line = std::vector<Span>;

// What one cell finally shows.
struct CellStyle {
  Color fg;
  Color bg;
  bool bold = false;
  bool italic = false;
  bool reversed = false;

  friend bool operator==(const CellStyle&, const CellStyle&) = default;
};

struct Cell {
  std::string text = " ";  // empty on the second column of a wide glyph
  CellStyle style;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Columns a scalar value takes on a UTF-8 terminal: 0, 1 or 2.
[[nodiscard]] int char_columns(char32_t c);

// Columns the text takes (controls count as one blank).
[[nodiscard]] int text_columns(std::string_view text);

class Buffer {
 public:
  Buffer(int width, int height);

  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }
  [[nodiscard]] Rect area() const { return {0, 0, width_, height_}; }
  [[nodiscard]] const Cell& at(int x, int y) const { return cells_[index(x, y)]; }

  // Patches the style onto every cell of the rectangle (clipped to the buffer).
  void set_style(Rect rect, const Style& style);

  // Puts every cell of the rectangle back to the default style.
  void reset_style(Rect rect);

  // Writes the text from (x, y), at most `max_width` columns and never past the
  // buffer's right edge; a wide glyph that does not fit becomes a blank. The
  // text's style is patched onto the cells. Returns the next free column.
  int set_text(int x, int y, std::string_view text, const Style& style, int max_width);

  // Writes the spans one after the other, all within `max_width` columns.
  int set_line(int x, int y, const Line& line, int max_width);

  // Each row as the glyphs it shows, trailing blanks removed.
  [[nodiscard]] std::vector<std::string> rows_text() const;

 private:
  [[nodiscard]] std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(x);
  }
  int width_;
  int height_;
  std::vector<Cell> cells_;
};

// A bordered block with its title; returns the inner area.
Rect draw_block(Buffer& buffer, Rect area, std::string_view title, const Style& border);

// Blanks every cell of the rectangle in the default style.
void clear_area(Buffer& buffer, Rect area);

// The rectangle in the middle of `area`: rows of (100 - percent_y) / 2 %,
// percent_y % and the rest of its height, the middle row split the same way
// by percent_x; each part is size * percent / 100, rounded down.
[[nodiscard]] Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, Rect area);

// Wraps each line to `width` columns: a row breaks after its last blank that
// fits, a longer word is cut at the width, leading blanks are kept.
[[nodiscard]] std::vector<Line> wrap_lines(const std::vector<Line>& lines, int width);

// Lines from the top of the area, cut at its right edge and bottom.
void draw_paragraph(Buffer& buffer, Rect area, const std::vector<Line>& lines);

// A list of multi-line items. Items are shown from the first; when the selected
// one would end below the area the view moves down item by item until it is
// the last that fits. Items are never split. With a selection every item moves
// right by the symbol's width and the selected item's rows take `highlight`.
// Items are built on demand: only those that can be seen (and, to place the
// view, at most an area's height of items before the selection) are asked for.
using ListItem = std::function<std::vector<Line>(std::size_t index)>;
void draw_list(Buffer& buffer, Rect area, std::size_t count, const ListItem& item,
               std::optional<std::size_t> selected, const Style& highlight,
               std::string_view symbol);

}  // namespace kavo::cli::observe
