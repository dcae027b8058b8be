// Cutting UTF-8 text to a byte budget without splitting a character: previews
// recorded in events and text shortened for the model both need it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavo::util {

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary (a position not inside a multi-byte sequence). No mark is added.
[[nodiscard]] inline std::string_view cut_at_char_boundary(std::string_view text,
                                                           std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // A continuation byte (10xxxxxx) never starts a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A text of at most `limit` bytes unchanged; a longer one cut at the character
// boundary at or below `limit`, followed by "...\n[truncated at {limit} chars]"
// (the note says chars, though the limit counts bytes).
[[nodiscard]] std::string cut_with_note(std::string_view text, std::size_t limit);

}  // namespace kavo::util
