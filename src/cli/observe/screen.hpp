// The real terminal under the browser: a painted Buffer goes out through
// ncurses, which sends only what changed since the last frame.
#pragma once

#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cli/observe/canvas.hpp"

struct screen;

namespace kavo::cli::observe {

class Screen {
 public:
  // Takes over the terminal on the standard streams. Fails without a usable
  // terminal description, before anything was written.
  [[nodiscard]] static std::expected<Screen, std::string> open();
  // The same over other streams (the terminal type still comes from TERM).
  [[nodiscard]] static std::expected<Screen, std::string> open(FILE* out, FILE* in);

  Screen(Screen&& other) noexcept;
  Screen& operator=(Screen&&) = delete;
  Screen(const Screen&) = delete;
  ~Screen();  // puts the terminal back

  [[nodiscard]] int width() const;
  [[nodiscard]] int height() const;

  // Every cell of the buffer onto the screen, then one update.
  void present(const Buffer& buffer);

  // Waits for one key (no echo, no line buffering).
  void wait_key();

  // Puts the terminal back now; idempotent.
  void close();

 private:
  explicit Screen(::screen* handle);
  struct Look {
    int pair = 0;
    bool dim = false;
  };
  [[nodiscard]] Look look_of(const CellStyle& style);
  [[nodiscard]] Look find_look(const CellStyle& style);

  ::screen* handle_;
  bool direct_ = false;
  int colors_ = 0;
  std::map<std::pair<int, int>, int> pairs_;
  std::optional<std::pair<CellStyle, Look>> last_look_;
  std::optional<Buffer> last_;  // the last frame presented
  int last_cols_ = 0, last_lines_ = 0;
};

// The nearest entry 16-255 of the 256-colour palette by squared distance.
[[nodiscard]] int nearest_palette_index(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace kavo::cli::observe
