#include "util/text/unicode_trim.hpp"

#include <cstddef>

namespace kavo::util {
namespace {

// Decodes the well-formed UTF-8 sequence of `length` bytes at the start of
// `bytes`, or returns U+FFFF (not white space) for anything else. Only the
// white-space code points matter here, so overlong forms need no special care:
// they never decode to a white-space value accepted below without also being
// rejected by the lead-byte ranges.
char32_t decode(std::string_view bytes, std::size_t length) {
  if (length == 0 || bytes.size() < length) return 0xFFFF;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (length == 1) return b0 < 0x80 ? b0 : 0xFFFF;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) return 0xFFFF;
  }
  const auto cont = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]) & 0x3Fu; };
  if (length == 2 && b0 >= 0xC2 && b0 <= 0xDF) return ((b0 & 0x1Fu) << 6) | cont(1);
  if (length == 3 && (b0 & 0xF0) == 0xE0) {
    const char32_t cp = ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
    return cp >= 0x800 ? cp : 0xFFFF;
  }
  return 0xFFFF;  // four-byte sequences hold no white space
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_start(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(text.front()));
    if (!is_unicode_white_space(decode(text, length))) break;
    text.remove_prefix(length);
  }
  return text;
}

std::string_view trim_unicode_end(std::string_view text) {
  while (!text.empty()) {
    // Step back over at most three continuation bytes to the sequence's lead.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::string_view last = text.substr(start);
    const std::size_t length = sequence_length(static_cast<unsigned char>(last.front()));
    if (length != last.size() || !is_unicode_white_space(decode(last, length))) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trim_unicode(std::string_view text) {
  return trim_unicode_end(trim_unicode_start(text));
}

}  // namespace kavo::util
