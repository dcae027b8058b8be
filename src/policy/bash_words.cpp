/*
 * Reads a command segment roughly as bash would and hands the result to the command parser. Text
 * is cut into words at unquoted blanks while quoted stretches and escapes are decoded into the
 * word being built; the first word is then reduced to its last component, and arguments that start
 * with a slash are normalised. The quote readers share one cursor, passed by reference, and each
 * leaves it just past what it consumed. A separate pair of functions scans raw text for Unicode
 * white space that does not separate words here.
 */
#include "policy/bash_words.hpp"

#include <algorithm>

#include "policy/last_component.hpp"
#include "util/text/unicode_trim.hpp"
#include "util/text/utf8.hpp"

namespace kavo::policy {
namespace {

bool is_bash_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads up to `max` digits of `base` at `i`; the value, or -1 when none is there.
long digits_at(std::string_view text, std::size_t& i, int base, int max) {
  long value = -1;
  for (int n = 0; n < max && i < text.size(); ++n, ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0 || digit >= base) break;
    // The first digit replaces the -1 marker and later ones shift the value: «41» in base 16 gives
    // 4, then 4 * 16 + 1 = 65.
    value = (value < 0 ? 0 : value * base) + digit;
  }
  return value;
}

// One escape of a «$'...'» string at `i` (just after the backslash), decoded into `out`.
void decode_ansi_escape(std::string_view text, std::size_t& i, std::string& out) {
  // The two strings are paired by position, so an entry added to one needs its partner at the same
  // index in the other.
  static constexpr std::string_view kFrom = "abefnrtvE\\'\"?";
  static constexpr std::string_view kTo = "\a\b\x1b\f\n\r\t\v\x1b\\'\"?";
  const char c = text[i];
  if (const auto at = kFrom.find(c); at != std::string_view::npos) {
    out.push_back(kTo[at]);
    ++i;
    return;
  }
  std::size_t j = i + 1;
  long value = -1;
  if (c == 'x') value = digits_at(text, j, 16, 2);
  if (c == 'u') value = digits_at(text, j, 16, 4);
  if (c == 'U') value = digits_at(text, j, 16, 8);
  // Octal has no letter before its digits, so j goes back to i and the current character counts as
  // the first digit: «\101» gives 1, 8, 65.
  if (c >= '0' && c <= '7') value = digits_at(text, j = i, 8, 3);
  // With no digit after the letter, i stays on that letter and the caller's loop copies it, so
  // «\xg» comes out unchanged.
  if (value < 0) {
    out.push_back('\\');
    return;  // the character itself is read next, as written
  }
  if (c == 'u' || c == 'U') {
    // Surrogates and values beyond Unicode's range add nothing to the word, yet their digits are
    // still skipped below.
    if (value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
      util::append_utf8(out, static_cast<char32_t>(value));
    }
  } else {
    out.push_back(static_cast<char>(value & 0xFF));
  }
  i = j;
}

// Appends the quoted text that starts at `i` (on its opening quote) and moves
// past its closing quote; an unclosed quote takes the rest of the segment.
void take_single_quoted(std::string_view text, std::size_t& i, std::string& word) {
  const auto close = text.find('\'', i + 1);
  const auto end = close == std::string_view::npos ? text.size() : close;
  word.append(text.substr(i + 1, end - i - 1));
  i = close == std::string_view::npos ? text.size() : close + 1;
}

void take_ansi_quoted(std::string_view text, std::size_t& i, std::string& word) {
  i += 2;  // «$'»
  while (i < text.size() && text[i] != '\'') {
    // Taking the escape here keeps «\'» from ending the string; a backslash that ends the text is
    // copied as it is.
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      decode_ansi_escape(text, i, word);
    } else {
      word.push_back(text[i++]);
    }
  }
  if (i < text.size()) ++i;
}

void take_double_quoted(std::string_view text, std::size_t& i, std::string& word) {
  ++i;
  while (i < text.size() && text[i] != '"') {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == '\n') {
        i += 2;
        continue;
      }
      // Before any other character the backslash stays, so «"\d"» yields both characters.
      if (next == '$' || next == '`' || next == '"' || next == '\\') {
        word.push_back(next);
        i += 2;
        continue;
      }
    }
    word.push_back(c);
    ++i;
  }
  if (i < text.size()) ++i;
}

}  // namespace

std::string plain_path(std::string_view path) {
  std::vector<std::string_view> kept;
  // The first character is skipped unread, so callers must pass a path that begins with a slash.
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto slash = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, slash - start);
    if (part == "..") {
      // At the root there is nothing to take back: «/../etc» becomes «/etc».
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto part : kept) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

bool take_quoted(std::string_view text, std::size_t& i, std::string& word) {
  const char c = text[i];
  const char next = i + 1 < text.size() ? text[i + 1] : '\0';
  if (c == '\\' && i + 1 < text.size()) {
    if (next != '\n') word.push_back(next);
    i += 2;
  } else if (c == '\'') {
    take_single_quoted(text, i, word);
  } else if (c == '$' && next == '\'') {
    take_ansi_quoted(text, i, word);
  } else if (c == '$' && next == '"') {
    // Stepping over the dollar sign puts the cursor on the opening quote, where the reader expects
    // it.
    take_double_quoted(text, ++i, word);
  } else if (c == '"') {
    take_double_quoted(text, i, word);
  } else {
    return false;
  }
  return true;
}

std::vector<std::string> bash_words(std::string_view segment) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  while (i < segment.size()) {
    const char c = segment[i];
    if (is_bash_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    // Set before the quotes are read, so that «''» still counts as a word, an empty one.
    in_word = true;
    if (!take_quoted(segment, i, word)) {
      word.push_back(c);
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

ParsedCommand parse_as_bash(std::string_view segment) {
  return parse_words_as_bash(bash_words(segment));
}

ParsedCommand parse_words_as_bash(std::vector<std::string> words) {
  if (!words.empty()) words.front() = std::string(last_component(words.front()));
  ParsedCommand parsed = parse_command_words(words);
  for (auto& arg : parsed.args) {
    // Arguments with a path further inside, such as «if=/dev//x», are left as written.
    if (arg.starts_with('/')) arg = plain_path(arg);
  }
  return parsed;
}

std::size_t blank_bash_keeps_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  // Printable ASCII is never such a blank; most text is decided here.
  if (c >= 0x20 && c < 0x80) return 0;
  const std::size_t length = util::utf8_sequence_length(text, i);
  if (length <= 1) {
    return c != '\t' && c != '\n' && util::is_unicode_white_space(c) ? 1 : 0;
  }
  // The mask keeps the lead byte's payload bits: for E2 80 A8 the length is 3, the mask 0x0F, and
  // the value grows from 2 to 0x80 to 0x2028.
  char32_t code_point = c & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  return util::is_unicode_white_space(code_point) ? length : 0;
}

bool holds_blank_bash_keeps(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (blank_bash_keeps_at(text, i) > 0) return true;
    // The step is at least one byte, so the loop ends even if the sequence length comes back as
    // zero.
    i += std::max<std::size_t>(1, util::utf8_sequence_length(text, i));
  }
  return false;
}

}  // namespace kavo::policy
