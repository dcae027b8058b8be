/*
 * Lowers text in one pass: ASCII is mapped by arithmetic, a longer well-formed sequence is
 * decoded, mapped through the C library and encoded again, and a byte that starts no such sequence
 * is copied.
 */
#include "util/text/lowercase.hpp"

#include <locale.h>
#include <wctype.h>

#include "util/text/utf8.hpp"

namespace kavo::util {
namespace {

// Made once and kept for the process: a locale object is never freed while in use.
locale_t utf8_locale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // The same locale goes by either spelling, depending on the system. If both fail, the null
    // result is kept and not tried again.
    if (l == static_cast<locale_t>(0))
      l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return locale;
}

// Checks nothing: the bytes must be a well-formed sequence of `length` 1 to 4. For C3 89 it gives
// (0x03 << 6) | 0x09 = 0xC9.
char32_t decode(std::string_view text, std::size_t pos, std::size_t length) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (length) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
             (b(3) & 0x3Fu);
  }
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = utf8_locale();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a')
                                               : static_cast<char>(byte));
      ++pos;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text, pos);
    // Going on by a single byte lets a valid sequence right after the bad byte still be found.
    if (length == 0) {
      out.push_back(text[pos]);
      ++pos;
      continue;
    }
    const char32_t code_point = decode(text, pos, length);
    const char32_t lowered =
        locale == static_cast<locale_t>(0)
            ? code_point
            : static_cast<char32_t>(towlower_l(static_cast<wint_t>(code_point), locale));
    append_utf8(out, lowered);
    // Advances by the source's length, since the lowered character may encode to a different
    // number of bytes.
    pos += length;
  }
  return out;
}

}  // namespace kavo::util
