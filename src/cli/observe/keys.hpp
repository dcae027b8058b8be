// Keys as the browser sees them: a code, a character for character keys, and
// the two modifiers a terminal can tell us about (Control, from the byte a
// chord sends, and Alt, from the ESC byte sent before the key).
#pragma once

#include <cstdint>
#include <vector>

namespace kavo::cli::observe {

enum class KeyCode : std::uint8_t { Char, Enter, Up, Down, Tab, BackTab, Esc, Other };

struct Key {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;  // for KeyCode::Char
  bool control = false;
  bool alt = false;

  static Key character(char32_t c) { return {KeyCode::Char, c, false, false}; }
  static Key of(KeyCode code) { return {code, 0, false, false}; }
  friend bool operator==(const Key&, const Key&) = default;
};

// One read of the terminal: a function-key code (KEY_UP, ...) or a character.
struct RawInput {
  bool function_key = false;
  std::uint32_t value = 0;
};

// Reads the open ncurses screen (in nodelay mode) until nothing is left.
[[nodiscard]] std::vector<RawInput> read_input_burst();

// Decodes what one burst of reads returned. An ESC followed by another input
// of the same burst is that key with Alt; an ESC at the end is Esc alone.
[[nodiscard]] std::vector<Key> decode_keys(const std::vector<RawInput>& burst);

}  // namespace kavo::cli::observe
