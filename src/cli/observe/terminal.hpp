// The terminal while the browser runs: raw mode on standard input, the
// alternate screen on standard output, and the drawing surface. Every way out
// puts it back: leaving normally, a fatal error (the terminate hook) and a
// signal from another process (SIGTERM, SIGHUP, SIGQUIT, SIGINT).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "cli/observe/screen.hpp"

namespace kavo::cli::observe {

class Terminal {
 public:
  // Raw mode, alternate screen, the hook and the signal handlers, then the
  // drawing surface; each failure puts back what was done and says what failed.
  [[nodiscard]] static std::expected<std::unique_ptr<Terminal>, std::string> enter();

  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  Screen& screen() { return screen_; }

  // endwin, the saved attributes, off the alternate screen, cursor shown; the
  // signal handlers removed. Errors are ignored; later calls do nothing.
  void leave();

 private:
  explicit Terminal(Screen screen) : screen_(std::move(screen)) {}
  Screen screen_;
  bool left_ = false;
};

// What the hook and the signal handlers write to standard output.
inline constexpr const char* kLeaveAlternateScreen = "\x1b[?1049l\x1b[?25h";

// Installs the terminate hook once: it writes the saved attributes back to
// descriptor 0 and kLeaveAlternateScreen to `out_fd`, then calls the hook that
// was installed before it. The hook stays installed.
void install_restore_terminal_hook(int out_fd = 1);

}  // namespace kavo::cli::observe
