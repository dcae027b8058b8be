/*
 * Turns terminal reads into Keys in two steps. read_input_burst drains ncurses into raw inputs,
 * and decode_keys maps them, joining an ESC with the input after it. The burst is the unit that
 * tells Alt from Esc, so it has to be decoded whole.
 */
#include "cli/observe/keys.hpp"

#ifndef NCURSES_WIDECHAR
// Has to precede curses.h, which declares wget_wch only when wide characters are asked for.
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>

namespace kavo::cli::observe {
namespace {

constexpr std::uint32_t kEsc = 0x1b;
constexpr std::uint32_t kControlC = 0x03;

Key decode_one(const RawInput& in) {
  if (in.function_key) {
    switch (in.value) {
      case KEY_UP:
        return Key::of(KeyCode::Up);
      case KEY_DOWN:
        return Key::of(KeyCode::Down);
      case KEY_BTAB:
        return Key::of(KeyCode::BackTab);
      case KEY_ENTER:
        return Key::of(KeyCode::Enter);
      default:
        return Key::of(KeyCode::Other);
    }
  }
  switch (in.value) {
    case '\t':
      return Key::of(KeyCode::Tab);
    case '\r':
    case '\n':
      return Key::of(KeyCode::Enter);
    case kEsc:
      return Key::of(KeyCode::Esc);
    case kControlC:
      // Raw mode delivers Control+c as byte 0x03 instead of raising SIGINT, so the chord is
      // rebuilt here.
      return {KeyCode::Char, U'c', true, false};
    default:
      break;
  }
  // Other control bytes name no key the browser knows.
  if (in.value < 0x20 || in.value == 0x7f) return Key::of(KeyCode::Other);
  return Key::character(static_cast<char32_t>(in.value));
}

}  // namespace

std::vector<RawInput> read_input_burst() {
  std::vector<RawInput> burst;
  for (;;) {
    wint_t value = 0;
    const int got = wget_wch(stdscr, &value);
    // In nodelay mode ERR means that nothing is waiting; in blocking mode the loop would stall
    // here.
    if (got == ERR) break;
    if (got == KEY_CODE_YES && value == KEY_RESIZE) continue;  // resizes come by signal
    burst.push_back({got == KEY_CODE_YES, static_cast<std::uint32_t>(value)});
  }
  return burst;
}

std::vector<Key> decode_keys(const std::vector<RawInput>& burst) {
  std::vector<Key> keys;
  for (std::size_t i = 0; i < burst.size(); ++i) {
    const bool esc = !burst[i].function_key && burst[i].value == kEsc;
    if (esc && i + 1 < burst.size()) {
      // The increment consumes the second input as well: ESC, ESC, 'q' gives Esc with Alt, then a
      // plain q.
      Key key = decode_one(burst[++i]);
      key.alt = true;
      keys.push_back(key);
      continue;
    }
    keys.push_back(decode_one(burst[i]));
  }
  return keys;
}

}  // namespace kavo::cli::observe
