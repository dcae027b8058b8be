/*
 * Cuts template source into a flat token list in one pass from left to right. The main loop
 * alternates between plain text and the tag that follows it; the comment and tag lexers return the
 * offset just past their closing mark, where the loop resumes. A trim flag travels out of each tag
 * by reference and is applied to the text after it. Errors are returned as values, with a line and
 * column that a resumable cursor derives from byte offsets.
 */
#include "util/template/template_lexer.hpp"

#include <cstddef>
#include <string>

#include "util/text/utf8.hpp"

namespace kavo::util {

TemplateError::TemplateError(std::string_view what, TemplatePosition at)
    : message_(std::string(what) + " (line " + std::to_string(at.line) + ", column " +
               std::to_string(at.column) + ")") {}

namespace template_impl {
namespace {

// Compared by hand, so the result does not depend on the locale and bytes from 0x80 up are not
// white space.
bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
// Names are ASCII, so a multi-byte UTF-8 character inside a tag is an "unexpected character"
// unless it stands in a text literal.
bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(unsigned char c) {
  return is_name_start(c) || is_digit(c);
}

// Keeps a view of the source, which must outlive the Lexer. Tokens own their strings. run() moves
// the list out, so a Lexer serves one run.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}

  std::expected<std::vector<Token>, TemplateError> run() {
    std::size_t pos = 0;
    bool strip_next = false;
    while (pos <= src_.size()) {
      const std::size_t tag = find_tag(pos);
      std::string_view text = src_.substr(pos, tag - pos);
      if (strip_next) text = strip_start(text);
      strip_next = false;
      // With no tag left, find_tag returns the source size and the text runs to the end. An empty
      // source thus yields just the end token.
      const bool at_end = tag >= src_.size();
      // A "-" after the opening pair trims the text before the tag: "a  {{- x }}" gives the text
      // "a". It is checked here because that text is pushed before the tag is lexed.
      if (!at_end && tag + 2 < src_.size() && src_[tag + 2] == '-') text = strip_end(text);
      // Text trimmed to nothing leaves no token. The strip helpers return views into the source,
      // so the pointer difference is the offset of the first kept character.
      if (!text.empty()) push(TokenKind::text, text.data() - src_.data(), std::string(text));
      if (at_end) break;
      auto next = src_[tag + 1] == '#' ? comment(tag, strip_next) : tag_tokens(tag, strip_next);
      if (!next) return std::unexpected(std::move(next.error()));
      pos = *next;
    }
    push(TokenKind::end, src_.size(), {});
    return std::move(tokens_);
  }

 private:
  // Positions are asked for in nearly ascending order, so the walk resumes from
  // the last one instead of counting each line again.
  TemplatePosition position(std::size_t offset) const {
    // An offset behind the cursor restarts the walk from the top of the source.
    if (offset < cursor_offset_) {
      cursor_offset_ = 0;
      cursor_ = {};
    }
    for (; cursor_offset_ < offset && cursor_offset_ < src_.size(); ++cursor_offset_) {
      const unsigned char c = src_[cursor_offset_];
      if (c == '\n') {
        ++cursor_.line;
        cursor_.column = 1;
      } else if ((c & 0xC0) != 0x80) {
        // UTF-8 continuation bytes do not advance the column, so a two-byte "é" takes one column.
        ++cursor_.column;
      }
    }
    return cursor_;
  }

  std::unexpected<TemplateError> fail(std::string_view what, std::size_t offset) const {
    return std::unexpected(TemplateError(what, position(offset)));
  }

  void push(TokenKind kind, std::size_t offset, std::string value) {
    tokens_.push_back({kind, position(offset), std::move(value)});
  }

  // The offset of the next "{{", "{%" or "{#" at or after `pos`, or the end.
  std::size_t find_tag(std::size_t pos) const {
    for (;;) {
      const std::size_t brace = src_.find('{', pos);
      // A brace in the last byte cannot open a tag; stopping here also keeps the read of the next
      // byte in range.
      if (brace == std::string_view::npos || brace + 1 >= src_.size()) return src_.size();
      const char next = src_[brace + 1];
      if (next == '{' || next == '%' || next == '#') return brace;
      pos = brace + 1;
    }
  }

  static std::string_view strip_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    return text.substr(i);
  }
  static std::string_view strip_end(std::string_view text) {
    std::size_t n = text.size();
    while (n > 0 && is_space(text[n - 1])) --n;
    return text.substr(0, n);
  }

  std::expected<std::size_t, TemplateError> comment(std::size_t tag, bool& strip_next) {
    const std::size_t close = src_.find("#}", tag + 2);
    if (close == std::string_view::npos)
      return fail("unexpected end of template, expected '#}'", src_.size());
    // In "{#-#}" the single "-" trims on both sides: run() saw it after the opening, and it also
    // stands before the close.
    strip_next = close > tag + 2 && src_[close - 1] == '-';
    return close + 2;
  }

  // Lexes one "{{ ... }}" or "{% ... %}" tag starting at `tag`.
  std::expected<std::size_t, TemplateError> tag_tokens(std::size_t tag, bool& strip_next) {
    const bool block = src_[tag + 1] == '%';
    const char closer = block ? '%' : '}';
    const std::size_t first_token = tokens_.size();
    push(block ? TokenKind::block_begin : TokenKind::var_begin, tag, {});
    std::size_t pos = tag + 2;
    // This "-" is the trimming mark that run() acted on, so "{{-1}}" holds 1, while "{{ -1 }}"
    // holds a minus sign and 1.
    if (pos < src_.size() && src_[pos] == '-') ++pos;
    for (;;) {
      while (pos < src_.size() && is_space(src_[pos])) ++pos;
      if (pos >= src_.size())
        return fail(block ? "unexpected end of template, expected '%}'"
                          : "unexpected end of template, expected '}}'",
                    src_.size());
      const std::string_view rest = src_.substr(pos);
      // The close is tested before operators; otherwise the "-" and "%" of "-%}" would become
      // operator tokens.
      const bool trim = rest.size() >= 3 && rest[0] == '-' && rest[1] == closer && rest[2] == '}';
      if (trim || (rest.size() >= 2 && rest[0] == closer && rest[1] == '}')) {
        push(block ? TokenKind::block_end : TokenKind::var_end, pos, {});
        strip_next = trim;
        pos += trim ? 3 : 2;
        break;
      }
      auto next = token(pos);
      if (!next) return std::unexpected(std::move(next.error()));
      pos = *next;
    }
    // A raw tag is exactly block_begin, the name and block_end. "{% raw x %}" has a fourth token
    // and goes to the parser as an ordinary tag.
    if (block && tokens_.size() == first_token + 3 &&
        tokens_[first_token + 1].kind == TokenKind::name && tokens_[first_token + 1].value == "raw")
      return raw_block(first_token, pos, strip_next);
    return pos;
  }

  // After "{% raw %}": everything up to "{% endraw %}" is text.
  std::expected<std::size_t, TemplateError> raw_block(std::size_t first_token, std::size_t pos,
                                                      bool& strip_next) {
    // Drops the tokens of the raw tag itself, so the parser sees plain text.
    tokens_.resize(first_token);
    for (std::size_t search = pos;;) {
      const std::size_t open = src_.find("{%", search);
      if (open == std::string_view::npos)
        return fail("unexpected end of template, expected 'endraw'", src_.size());
      std::size_t p = open + 2;
      const bool trim_before = p < src_.size() && src_[p] == '-';
      if (trim_before) ++p;
      while (p < src_.size() && is_space(src_[p])) ++p;
      if (src_.substr(p, 6) != "endraw") {
        // A "{%" that does not start a complete endraw tag stays part of the text; the search
        // moves on while pos keeps marking where the text starts.
        search = open + 2;
        continue;
      }
      p += 6;
      while (p < src_.size() && is_space(src_[p])) ++p;
      const bool trim_after = p < src_.size() && src_[p] == '-';
      if (trim_after) ++p;
      if (src_.substr(p, 2) != "%}") {
        search = open + 2;
        continue;
      }
      std::string_view text = src_.substr(pos, open - pos);
      // strip_next still holds the mark of the opening raw tag here; it must be used before the
      // mark of the endraw tag replaces it.
      if (strip_next) text = strip_start(text);
      if (trim_before) text = strip_end(text);
      if (!text.empty()) push(TokenKind::text, text.data() - src_.data(), std::string(text));
      strip_next = trim_after;
      return p + 2;
    }
  }

  std::expected<std::size_t, TemplateError> token(std::size_t pos) {
    const unsigned char c = src_[pos];
    if (is_name_start(c)) {
      std::size_t end = pos + 1;
      while (end < src_.size() && is_name_char(src_[end])) ++end;
      push(TokenKind::name, pos, std::string(src_.substr(pos, end - pos)));
      return end;
    }
    if (is_digit(c)) return number(pos);
    if (c == '"' || c == '\'') return string(pos);
    // Tried before the single characters, or "<=" would come out as "<" and "=".
    static constexpr std::string_view two[] = {"==", "!=", "<=", ">=", "//"};
    for (auto op : two)
      if (src_.substr(pos, 2) == op) {
        push(TokenKind::op, pos, std::string(op));
        return pos + 2;
      }
    static constexpr std::string_view one = "+-*/%~|.,:()[]<>=";
    if (one.find(static_cast<char>(c)) != std::string_view::npos) {
      push(TokenKind::op, pos, std::string(1, static_cast<char>(c)));
      return pos + 1;
    }
    return fail("unexpected character", pos);
  }

  // Collects the literal without underscores: "1_000.5e-3" becomes a floating token with the value
  // "1000.5e-3".
  std::expected<std::size_t, TemplateError> number(std::size_t pos) {
    std::string digits;
    std::size_t p = pos;
    // An underscore counts only when digits came before it and one follows: "1__0" stops after 1
    // and leaves "__0" to be lexed as a name.
    auto take_digits = [&] {
      while (p < src_.size() && (is_digit(src_[p]) || (src_[p] == '_' && p + 1 < src_.size() &&
                                                       is_digit(src_[p + 1]) && !digits.empty()))) {
        if (src_[p] != '_') digits.push_back(src_[p]);
        ++p;
      }
    };
    take_digits();
    bool floating = false;
    if (p + 1 < src_.size() && src_[p] == '.' && is_digit(src_[p + 1])) {
      floating = true;
      digits.push_back('.');
      ++p;
      take_digits();
    }
    if (p < src_.size() && (src_[p] == 'e' || src_[p] == 'E')) {
      // Looks ahead without moving p, because "1e" has no exponent: it stays the integer 1,
      // followed by the name "e".
      std::size_t q = p + 1;
      if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
      if (q < src_.size() && is_digit(src_[q])) {
        floating = true;
        digits.append(src_.substr(p, q - p));
        p = q;
        take_digits();
      }
    }
    push(floating ? TokenKind::floating : TokenKind::integer, pos, std::move(digits));
    return p;
  }

  std::expected<std::size_t, TemplateError> string(std::size_t pos) {
    const char quote = src_[pos];
    std::string value;
    std::size_t p = pos + 1;
    while (p < src_.size() && src_[p] != quote) {
      // A backslash in the last byte is taken as it is; the loop then ends and the literal is
      // reported as unterminated.
      if (src_[p] != '\\' || p + 1 >= src_.size()) {
        value.push_back(src_[p++]);
        continue;
      }
      const char e = src_[p + 1];
      p += 2;
      switch (e) {
        case 'n':
          value.push_back('\n');
          break;
        case 't':
          value.push_back('\t');
          break;
        case 'r':
          value.push_back('\r');
          break;
        case '0':
          value.push_back('\0');
          break;
        case '\\':
          value.push_back('\\');
          break;
        case '\'':
          value.push_back('\'');
          break;
        case '"':
          value.push_back('"');
          break;
        case 'u':
        case 'x': {
          // Both forms give a code point, not a raw byte: "\x41" is 4 * 16 + 1 = 65, the letter A.
          const std::size_t width = e == 'u' ? 4 : 2;
          char32_t code = 0;
          bool ok = p + width <= src_.size();
          for (std::size_t i = 0; ok && i < width; ++i) {
            const unsigned char h = src_[p + i];
            const int digit = is_digit(h)              ? h - '0'
                              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                       : -1;
            if (digit < 0) ok = false;
            code = code * 16 + static_cast<char32_t>(digit < 0 ? 0 : digit);
          }
          if (!ok || (code >= 0xD800 && code <= 0xDFFF))
            return fail("invalid escape in text literal", p - 2);
          append_utf8(value, code);
          p += width;
          break;
        }
        default:
          // An unknown escape keeps its backslash: "\d" stays two characters.
          value.push_back('\\');
          value.push_back(e);
      }
    }
    if (p >= src_.size()) return fail("unterminated text literal", pos);
    push(TokenKind::string, pos, std::move(value));
    return p + 1;
  }

  std::string_view src_;
  // cursor_ is the position of the byte at cursor_offset_; the two change together. They are
  // mutable because position() is const.
  mutable std::size_t cursor_offset_ = 0;
  mutable TemplatePosition cursor_;
  std::vector<Token> tokens_;
};

}  // namespace

std::expected<std::vector<Token>, TemplateError> tokenize(std::string_view source) {
  return Lexer(source).run();
}

}  // namespace template_impl
}  // namespace kavo::util
