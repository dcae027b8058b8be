#include "util/text/escape_controls.hpp"

#include "util/text/utf8.hpp"

namespace kavo::util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_c0_or_del(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F;
}

// A C1 control is U+0080..U+009F, written in UTF-8 as C2 80..C2 9F (the text is
// well-formed here, so a C2 lead always has its continuation byte).
bool is_c1_at(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]) == 0xC2 && pos + 1 < text.size() &&
         static_cast<unsigned char>(text[pos + 1]) <= 0x9F;
}

bool keeps_control(std::string_view text, std::size_t pos, Newline newline) {
  const unsigned char byte = static_cast<unsigned char>(text[pos]);
  if (byte == '\t') return true;
  if (newline == Newline::Replace) return false;
  if (byte == '\n') return true;
  return byte == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n';
}

}  // namespace

void append_escaped_controls(std::string& out, std::string_view text, Newline newline) {
  // Ill-formed bytes are replaced the way every other reader of the text does
  // (one U+FFFD per maximal ill-formed subsequence) before controls are looked at.
  if (!is_valid_utf8(text)) {
    append_escaped_controls(out, sanitize_utf8(text), newline);
    return;
  }
  std::size_t run_start = 0;  // start of the bytes copied unchanged
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    bool replace = false;
    if (byte < 0x80) {
      replace = is_c0_or_del(byte) && !keeps_control(text, i, newline);
    } else {
      length = utf8_sequence_length(text, i);
      replace = is_c1_at(text, i);
    }
    if (replace) {
      out.append(text.substr(run_start, i - run_start));
      out.append(kReplacement);
      run_start = i + length;
    }
    i += length;
  }
  out.append(text.substr(run_start));
}

std::string escape_controls(std::string_view text, Newline newline) {
  std::string out;
  out.reserve(text.size());
  append_escaped_controls(out, text, newline);
  return out;
}

}  // namespace kavo::util
