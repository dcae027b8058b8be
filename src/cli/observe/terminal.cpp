/*
 * Puts the terminal into raw mode on the alternate screen and keeps what is needed to undo that in
 * one process-wide record. Terminal::leave is the normal way back and goes through ncurses; the
 * terminate hook and the signal handler use put_terminal_back, which does not. enter installs both
 * of them before it starts ncurses, so a crash or signal during that step also restores the
 * terminal.
 */
#include "cli/observe/terminal.hpp"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace kavo::cli::observe {
namespace {

// Process-wide by nature: the terminal, the terminate hook and signal
// handlers, which can only reach plain data.
struct Saved {
  termios attributes{};
  bool have_attributes = false;
  // Where the emergency paths write the escape sequence; install_restore_terminal_hook can
  // redirect it.
  int out_fd = 1;
  std::terminate_handler previous_hook = nullptr;
  bool hook_installed = false;
  struct sigaction previous[4]{};
  bool handlers_installed = false;
};
Saved saved;

constexpr int kSignals[4] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};

// Best effort: continues after partial writes and EINTR, and gives up silently on other errors, as
// the ways back have nobody to report to.
void write_all(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Only async-signal-safe calls: tcsetattr and write.
void put_terminal_back() {
  if (saved.have_attributes) (void)::tcsetattr(0, TCSANOW, &saved.attributes);
  write_all(saved.out_fd, kLeaveAlternateScreen);
}

void restore_terminal_hook() {
  put_terminal_back();
  // The earlier hook is expected to end the process; abort covers a missing hook or one that
  // returns.
  if (saved.previous_hook) saved.previous_hook();
  std::abort();
}

void on_signal(int signal) {
  put_terminal_back();
  // Restores the default action and raises the signal again, so that the parent sees a death by
  // this signal. It is blocked while its handler runs, so the raised one is delivered after the
  // return.
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)::sigaction(signal, &fallback, nullptr);
  (void)::raise(signal);
}

void install_signal_handlers() {
  // A second installation would store on_signal itself as the previous handler, and removal could
  // no longer bring back the original ones.
  if (saved.handlers_installed) return;
  struct sigaction action{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 4; ++i) (void)::sigaction(kSignals[i], &action, &saved.previous[i]);
  saved.handlers_installed = true;
}

void remove_signal_handlers() {
  if (!saved.handlers_installed) return;
  for (int i = 0; i < 4; ++i) (void)::sigaction(kSignals[i], &saved.previous[i], nullptr);
  saved.handlers_installed = false;
}

std::string errno_text() {
  return std::strerror(errno);
}

// Keeps the first attributes it reads: a later call may find the terminal already raw, and saving
// that would make every restore useless.
std::expected<void, std::string> enable_raw_mode() {
  termios attributes{};
  if (::tcgetattr(0, &attributes) != 0) return std::unexpected(errno_text());
  // Saved once, for every way back.
  if (!saved.have_attributes) {
    saved.attributes = attributes;
    saved.have_attributes = true;
  }
  termios raw = attributes;
  ::cfmakeraw(&raw);
  if (::tcsetattr(0, TCSANOW, &raw) != 0) return std::unexpected(errno_text());
  return {};
}

void disable_raw_mode() {
  if (saved.have_attributes) (void)::tcsetattr(0, TCSANOW, &saved.attributes);
}

// Like write_all, but tells the caller about a failure, because enter must not go on without the
// alternate screen.
bool write_fully(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void install_restore_terminal_hook(int out_fd) {
  // Updated on every call, even when the hook is already in place.
  saved.out_fd = out_fd;
  // Installing twice would make the hook its own predecessor, and it would call itself without
  // end.
  if (saved.hook_installed) return;
  saved.previous_hook = std::get_terminate();
  std::set_terminate(restore_terminal_hook);
  saved.hook_installed = true;
}

std::expected<std::unique_ptr<Terminal>, std::string> Terminal::enter() {
  if (auto raw = enable_raw_mode(); !raw) {
    return std::unexpected("failed to enable raw mode: " + raw.error());
  }
  if (!write_fully(1, "\x1b[?1049h")) {
    // Read before disable_raw_mode, whose system call may overwrite errno.
    const std::string why = errno_text();
    disable_raw_mode();
    return std::unexpected("failed to enter alternate screen: " + why);
  }
  install_restore_terminal_hook();
  install_signal_handlers();
  auto screen = Screen::open();
  if (!screen) {
    remove_signal_handlers();
    disable_raw_mode();
    write_all(1, kLeaveAlternateScreen);
    return std::unexpected("failed to create terminal: " + screen.error());
  }
  // Screen::open chose cbreak, which leaves Control+c to the signal machinery; raw passes it on as
  // a byte for decode_keys.
  raw();
  noecho();
  // Stops the translation of Return to newline on input; decode_keys takes both as Enter.
  nonl();
  keypad(stdscr, TRUE);
  // read_input_burst relies on this to end when no input is left.
  nodelay(stdscr, TRUE);
  curs_set(0);
  // After an ESC byte ncurses waits this many milliseconds for the rest of a function-key
  // sequence; a short wait keeps the Esc key quick.
  set_escdelay(25);
  return std::unique_ptr<Terminal>(new Terminal(std::move(*screen)));
}

Terminal::~Terminal() {
  leave();
}

void Terminal::leave() {
  if (left_) return;
  left_ = true;
  screen_.close();  // the cursor shown through ncurses, then endwin
  disable_raw_mode();
  write_all(1, kLeaveAlternateScreen);
  // Last, so that a signal during the steps above still finds the handler that restores the
  // terminal.
  remove_signal_handlers();
}

}  // namespace kavo::cli::observe
