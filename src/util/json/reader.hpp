// A pull reader over JSON text. It never builds a tree: callers ask for the next
// byte or token and read the value they expect straight from the text, so a record
// reader can produce the exact message and position of every fault.
//
// Positions: line = 1 + line feeds consumed; column = bytes consumed on the current
// line. "position" is where reading stands; "peek position" also counts the byte
// that was looked at but not consumed, so an unexpected byte is reported at its
// own column.
//
// Nesting: arrays and objects read through `enter_nested` may be nested 127 deep
// (the outermost value is level 1); the 128th level fails with "recursion limit
// exceeded". `skip_value` never recurses and has no limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json/error.hpp"

namespace kavo::util {

// A JSON number as read: an unsigned integer, a negative integer, or a
// floating-point value (any fraction or exponent, and integers beyond 64 bits).
struct JsonNumber {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // "integer `5`", "integer `-5`", "floating point `1.5`".
  std::string describe() const;
};

enum class JsonTokenKind {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Colon,
  Comma,
  String,
  Number,
  True,
  False,
  Null,
  Invalid,  // a byte that starts no token
  End,      // the end of the text
};

// A token knows only its byte offset: working out a line and column walks the text
// from its start, so that is left to `JsonReader::token_position`, for the rare
// caller that reports something at a token.
struct JsonToken {
  JsonTokenKind kind = JsonTokenKind::End;
  std::size_t offset = 0;  // byte offset of the token's first byte
  std::string_view text;   // String: decoded content (valid until the next read)
  JsonNumber number;       // Number: its value
};

class JsonReader {
 public:
  static constexpr unsigned kNestingLimit = 128;

  explicit JsonReader(std::string_view text) noexcept : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t offset() const { return index_; }

  // ---- bytes and positions
  // The next byte without skipping anything, or -1 at the end.
  int peek() const {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
  }
  // Skips blanks (space, tab, line feed, carriage return); returns the next byte or -1.
  int skip_whitespace() {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++index_;
    }
    return -1;
  }
  void eat() { ++index_; }

  JsonPosition position() const { return position_of(index_); }
  JsonPosition peek_position() const {
    return position_of(index_ < text_.size() ? index_ + 1 : text_.size());
  }
  // Walks the text up to `offset`: only for errors, never per value or token.
  JsonPosition position_of(std::size_t offset) const;
  // How many times a line and column were worked out; reading a valid text works
  // out none, which keeps reading linear in the text's length.
  std::size_t position_lookups() const { return position_lookups_; }
  JsonReadError error(std::string_view message) const {
    return JsonReadError(std::string(message), position());
  }
  JsonReadError peek_error(std::string_view message) const {
    return JsonReadError(std::string(message), peek_position());
  }
  // Places an unplaced error at the current position.
  JsonReadError fix(JsonReadError err) const {
    err.place(position());
    return err;
  }

  // ---- tokens
  // The token that starts after any blanks; nothing is consumed.
  JsonToken peek_token();
  // Reads that token: strings are decoded, numbers read, literals checked.
  JsonResult<JsonToken> next_token();
  // Line and column of a token's first byte (the column counts it); for the end
  // of the text, where reading stands there.
  JsonPosition token_position(const JsonToken& token) const;

  // ---- nesting (call with the bracket peeked, not yet eaten)
  JsonResult<void> enter_nested() {
    if (--remaining_depth_ == 0) return std::unexpected(peek_error(json_messages_recursion()));
    return {};
  }
  void leave_nested() { ++remaining_depth_; }

  // ---- scalars
  // Checks the rest of a literal after its first byte was eaten ("ull", "rue", "alse").
  JsonResult<void> parse_ident(std::string_view rest);
  // Decodes a string whose opening quote was eaten; the view lives until the next
  // string is read. Escapes are resolved, surrogate pairs joined, and the result
  // must be valid UTF-8.
  JsonResult<std::string_view> parse_string();
  // Steps over a string whose opening quote was eaten, checking escapes only.
  JsonResult<void> ignore_string();
  // Reads a number at a peeked '-' or digit.
  JsonResult<JsonNumber> parse_number();
  // Steps over one whole value of any depth without recursion.
  JsonResult<void> skip_value();

  // ---- containers, in the steps every record reader shares
  // After '[' was eaten: true when another element follows (the reader then stands
  // on it), false at ']' (not eaten). `first` is the caller's per-array flag.
  JsonResult<bool> next_element(bool& first);
  // After '{' was eaten: the next decoded key, or none at '}' (not eaten).
  JsonResult<std::optional<std::string_view>> next_key(bool& first);
  JsonResult<void> parse_colon();
  // The closing bracket after the last element a reader wanted; reports surplus
  // elements as "trailing characters" (or "trailing comma").
  JsonResult<void> end_array();
  JsonResult<void> end_object();
  // After a failure inside an array or object: steps onto the closing bracket if it
  // is next, so that an unplaced error is reported behind it.
  void settle_after_array_error();
  void settle_after_object_error();
  // Only blanks may remain.
  JsonResult<void> end_document();

  // ---- "invalid type" for a value that is not what the reader wanted
  // The value is looked at where it starts: scalars are read to describe them,
  // arrays and objects are described without being entered.
  JsonReadError peek_invalid_type(std::string_view expected);
  // For readers that accept any value and then refuse it: as above, but an array
  // or object is entered (counting towards nesting) before it is refused.
  JsonReadError any_invalid_type(std::string_view expected);

 private:
  static std::string_view json_messages_recursion();
  JsonResult<void> parse_escape(std::string& out);
  JsonResult<std::uint16_t> decode_hex_escape();
  JsonResult<double> parse_float_text(std::size_t start, bool negative);

  std::string_view text_;
  std::size_t index_ = 0;
  unsigned remaining_depth_ = kNestingLimit;
  std::string scratch_;
  mutable std::size_t position_lookups_ = 0;
};

}  // namespace kavo::util
