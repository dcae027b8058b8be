/*
 * Scans JSON text in place and turns it into strings, numbers and tokens. All methods share the
 * cursor index_, which moves forward through text_, and take their error positions from it, so
 * where it stands when an error is built matters. next_token looks at one byte through peek_token,
 * then hands over to parse_string, parse_number or parse_ident. Strings without escapes are
 * returned as views into text_; the others are assembled in scratch_, which later strings reuse.
 * Numbers stay exact integers where they fit 64 bits and become doubles otherwise.
 */
#include "util/json/reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/json/messages.hpp"
#include "util/text/utf8.hpp"

namespace kavo::util {

namespace msg = json_messages;

namespace {

// Takes an int so that the -1 which peek gives at the end of the text can be passed in and is
// simply not a digit.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the plain run of a string: the quote, the backslash, controls.
bool ends_plain_run(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

// Multiplying by this repeats a byte value across the word: 0x20 becomes 0x2020202020202020.
constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of `word` that is below `n` (n <= 0x80). A flag can
// also be set spuriously above a flagged byte (a borrow), never below one, so the
// lowest flag always marks the first such byte.
constexpr std::uint64_t bytes_below(std::uint64_t word, std::uint64_t n) {
  // A byte 0x1F minus 0x20 wraps to 0xFF and is flagged, while 0x41 gives 0x21 and is not. The
  // ~word term drops bytes from 0x80 up, whose high bit was set from the start.
  return (word - kEveryByte * n) & ~word & kHighBits;
}

constexpr std::uint64_t bytes_equal(std::uint64_t word, unsigned char c) {
  // The XOR turns bytes equal to c into zero, the one value below 1.
  return bytes_below(word ^ (kEveryByte * c), 1);
}

// Steps from `i` to the first byte that ends a plain run (or the end), eight bytes
// at a time; `non_ascii` is set when a byte from 0x80 up was passed, so that
// ASCII-only strings (nearly all of them) skip the UTF-8 check.
std::size_t skip_plain_run(std::string_view text, std::size_t i, bool& non_ascii) {
  // Collects the OR of all bytes passed, so one test at the end shows whether any had its high bit
  // set. non_ascii is only ever set here, never cleared, which lets a caller carry it across
  // several runs.
  std::uint64_t high = 0;
  // Finding the first stop byte from the lowest flag needs the first byte in memory to be the
  // lowest in the word. On other byte orders the loop below does all the work.
  if constexpr (std::endian::native == std::endian::little) {
    while (text.size() - i >= 8) {
      std::uint64_t word;
      // memcpy allows the load from an address that is not aligned for a 64-bit integer.
      std::memcpy(&word, text.data() + i, 8);
      const std::uint64_t stops =
          bytes_below(word, 0x20) | bytes_equal(word, '"') | bytes_equal(word, '\\');
      if (stops != 0) {
        // The lowest flag is the first stop byte (the first in memory order).
        const int stop_byte = std::countr_zero(stops) / 8;
        // Keeps only the bytes before the stop, so that text after it cannot set non_ascii. A stop
        // at byte 3 gives the mask 0xFFFFFF, a stop at byte 0 gives 0, and the shift is at most
        // 56.
        high |= word & ((std::uint64_t{1} << (8 * stop_byte)) - 1);
        if (high & kHighBits) non_ascii = true;
        return i + static_cast<std::size_t>(stop_byte);
      }
      high |= word;
      i += 8;
    }
  }
  // Handles the last bytes, fewer than eight after the word loop.
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (ends_plain_run(c)) break;
    high |= c;
    ++i;
  }
  if (high & kHighBits) non_ascii = true;
  return i;
}

}  // namespace

std::string JsonNumber::describe() const {
  switch (kind) {
    case Kind::Unsigned:
      return msg::describe_integer(u);
    case Kind::Negative:
      return msg::describe_integer(i);
    case Kind::Float:
      return msg::describe_float(f);
  }
  return {};
}

std::string_view JsonReader::json_messages_recursion() {
  return msg::kRecursionLimitExceeded;
}

JsonPosition JsonReader::position_of(std::size_t offset) const {
  ++position_lookups_;
  const std::string_view before = text_.substr(0, offset);
  const std::size_t lines =
      static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  return JsonPosition{lines + 1, offset - line_start};
}

// ---------------------------------------------------------------- scalars

JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter. The cursor moves past a byte before comparing it, so
  // on a mismatch the error is built with the wrong byte already consumed.
  for (char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingValue));
    const char c = text_[index_++];
    if (c != expected) return std::unexpected(error(msg::kExpectedSomeIdent));
  }
  return {};
}

JsonResult<std::uint16_t> JsonReader::decode_hex_escape() {
  // With fewer than four bytes left the escape cannot be complete, so the cursor goes to the end
  // and the error is an end of input, whatever those bytes are.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(error(msg::kEofWhileParsingString));
  }
  unsigned value = 0;
  bool ok = true;
  // All four digits are read before any is judged, so a bad one is reported with the cursor after
  // the whole group. The digits 00e9 build up to 0xE9.
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(text_[index_ + k]));
    ok = ok && h >= 0;
    value = (value << 4) | static_cast<unsigned>(h < 0 ? 0 : h);
  }
  index_ += 4;
  if (!ok) return std::unexpected(error(msg::kInvalidEscape));
  return static_cast<std::uint16_t>(value);
}

// Starts just after the backslash and appends the decoded character to out. Nothing is appended
// when the escape fails.
JsonResult<void> JsonReader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingString));
  const char c = text_[index_++];
  switch (c) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error(msg::kInvalidEscape));
  }
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(first.error());
  const unsigned n1 = *first;
  // A trailing surrogate cannot come first in a pair.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error(msg::kLoneLeadingSurrogate));
  // Outside the surrogate range, one escape is a whole code point.
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, static_cast<char32_t>(n1));
    return {};
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (char want : {'\\', 'u'}) {
    if (index_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingString));
    if (text_[index_++] != want) return std::unexpected(error(msg::kUnexpectedEndOfHexEscape));
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(second.error());
  const unsigned n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(msg::kLoneLeadingSurrogate));
  // Each half carries ten bits: D83D and DE00 give 0x3D and 0x200, which join to 0xF600, and
  // adding 0x10000 yields U+1F600.
  append_utf8(out, static_cast<char32_t>((((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
  return {};
}

// Starts just after the opening quote and ends just past the closing one. The returned view points
// into text_ or, if there was an escape, into scratch_; in that case it holds only until the next
// string with an escape is parsed.
JsonResult<std::string_view> JsonReader::parse_string() {
  std::size_t start = index_;
  bool copied = false;
  bool non_ascii = false;
  for (;;) {
    index_ = skip_plain_run(text_, index_, non_ascii);
    // The run also stops at the end of the text, so this must be tested before the byte is read.
    if (index_ == text_.size()) return std::unexpected(error(msg::kEofWhileParsingString));
    const char c = text_[index_];
    if (c == '"') {
      std::string_view result;
      if (copied) {
        // Adds the plain text since the last escape, which has not been copied yet.
        scratch_.append(text_.substr(start, index_ - start));
        result = scratch_;
      } else {
        result = text_.substr(start, index_ - start);
      }
      ++index_;
      // Escapes always decode to well-formed UTF-8, so only raw bytes from 0x80 up
      // can make the result ill-formed.
      if (non_ascii && !is_valid_utf8(result))
        return std::unexpected(error(msg::kInvalidUnicodeCodePoint));
      return result;
    }
    if (c == '\\') {
      // Only the first escape clears the buffer; later ones in the same string add to it.
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(text_.substr(start, index_ - start));
      ++index_;
      if (auto esc = parse_escape(scratch_); !esc) return std::unexpected(esc.error());
      // The next plain run begins after the escape. For a\nb, scratch_ receives a, then the line
      // feed, and b when the closing quote is found.
      start = index_;
      continue;
    }
    ++index_;  // a control character
    return std::unexpected(error(msg::kControlCharacterInString));
  }
}

JsonResult<void> JsonReader::ignore_string() {
  bool non_ascii = false;  // skipped strings are not checked for UTF-8
  for (;;) {
    index_ = skip_plain_run(text_, index_, non_ascii);
    if (index_ == text_.size()) return std::unexpected(error(msg::kEofWhileParsingString));
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\') return std::unexpected(error(msg::kControlCharacterInString));
    ++index_;
    if (index_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingString));
    switch (text_[index_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (auto h = decode_hex_escape(); !h) return std::unexpected(h.error());
        break;
      default:
        return std::unexpected(error(msg::kInvalidEscape));
    }
  }
}

// Converts the text from start, minus sign included, up to the cursor. parse_number has already
// checked its grammar and consumed it.
JsonResult<double> JsonReader::parse_float_text(std::size_t start, bool negative) {
  const char* first = text_.data() + start;
  const char* last = text_.data() + index_;
  double value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  // from_chars reports both extremes with this one code and leaves value unchanged. strtod
  // separates them: 1e400 becomes infinite and is an error, while -1e-400 reads as -0.0. The copy
  // supplies the terminating null that strtod needs.
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow; an underflow reads as zero.
    const std::string copy(first, last);
    const double approx = std::strtod(copy.c_str(), nullptr);
    if (approx == HUGE_VAL || approx == -HUGE_VAL)
      return std::unexpected(error(msg::kNumberOutOfRange));
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return std::unexpected(error(msg::kInvalidNumber));
  return value;
}

// Checks the grammar by hand while collecting the integer part, then picks the narrowest faithful
// kind. The cursor must stand on the sign or first digit.
JsonResult<JsonNumber> JsonReader::parse_number() {
  const std::size_t start = index_;
  const bool negative = peek() == '-';
  if (negative) ++index_;
  if (index_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingValue));
  const char lead = text_[index_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  if (lead == '0') {
    // A leading zero must stand alone, so 01 is refused at its second digit.
    if (is_digit(peek())) return std::unexpected(peek_error(msg::kInvalidNumber));
  } else if (lead >= '1' && lead <= '9') {
    significand = static_cast<std::uint64_t>(lead - '0');
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tests for overflow before multiplying. With 1844674407370955161 collected, a next digit 5
      // still fits, giving UINT64_MAX, but 6 does not. The number then becomes floating point, and
      // its remaining digits are still consumed.
      if (!is_float && significand > (UINT64_MAX - digit) / 10) is_float = true;
      if (!is_float) significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    return std::unexpected(error(msg::kInvalidNumber));
  }
  if (peek() == '.') {
    // A fraction makes the number floating point even when it is zero, so 1.0 is not an integer.
    is_float = true;
    ++index_;
    const std::size_t digits_start = index_;
    while (is_digit(peek())) ++index_;
    // At least one digit must follow the point; the message tells text that ends at "1." from text
    // that goes on with something else.
    if (index_ == digits_start) {
      return std::unexpected(
          peek_error(peek() < 0 ? msg::kEofWhileParsingValue : msg::kInvalidNumber));
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    if (index_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingValue));
    if (!is_digit(text_[index_++])) return std::unexpected(error(msg::kInvalidNumber));
    while (is_digit(peek())) ++index_;
  }
  JsonNumber number;
  if (!is_float) {
    if (!negative) {
      number.kind = JsonNumber::Kind::Unsigned;
      number.u = significand;
      return number;
    }
    // -0 and magnitudes beyond the signed range are floating point, as -0.0 must stay.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      number.kind = JsonNumber::Kind::Negative;
      // Negating in unsigned arithmetic wraps instead of overflowing: 5 becomes 2^64 - 5, which
      // the cast turns into -5.
      number.i = static_cast<std::int64_t>(0 - significand);
      return number;
    }
    if (significand == 0) {
      number.kind = JsonNumber::Kind::Float;
      number.f = -0.0;
      return number;
    }
  }
  // Fractions, exponents and integers too large for 64 bits are converted again from the text,
  // because significand does not hold their full value.
  auto value = parse_float_text(start, negative);
  if (!value) return std::unexpected(value.error());
  number.kind = JsonNumber::Kind::Float;
  number.f = *value;
  return number;
}

// ---------------------------------------------------------------- tokens

JsonToken JsonReader::peek_token() {
  const int c = skip_whitespace();
  JsonToken token;
  token.offset = index_;
  switch (c) {
    case -1:
      token.kind = JsonTokenKind::End;
      break;
    case '{':
      token.kind = JsonTokenKind::BeginObject;
      break;
    case '}':
      token.kind = JsonTokenKind::EndObject;
      break;
    case '[':
      token.kind = JsonTokenKind::BeginArray;
      break;
    case ']':
      token.kind = JsonTokenKind::EndArray;
      break;
    case ':':
      token.kind = JsonTokenKind::Colon;
      break;
    case ',':
      token.kind = JsonTokenKind::Comma;
      break;
    case '"':
      token.kind = JsonTokenKind::String;
      break;
    case 't':
      token.kind = JsonTokenKind::True;
      break;
    case 'f':
      token.kind = JsonTokenKind::False;
      break;
    case 'n':
      token.kind = JsonTokenKind::Null;
      break;
    default:
      token.kind = (c == '-' || is_digit(c)) ? JsonTokenKind::Number : JsonTokenKind::Invalid;
  }
  return token;
}

JsonPosition JsonReader::token_position(const JsonToken& token) const {
  // Adding 1 makes the column count the token's own first byte, so a token at offset 0 is at
  // column 1. The end of the text has no such byte.
  return position_of(token.kind == JsonTokenKind::End ? token.offset : token.offset + 1);
}

JsonResult<JsonToken> JsonReader::next_token() {
  JsonToken token = peek_token();
  switch (token.kind) {
    case JsonTokenKind::End:
      // Nothing is consumed at the end, so further calls return End again.
      return token;
    case JsonTokenKind::Invalid:
      return std::unexpected(peek_error(msg::kExpectedSomeValue));
    case JsonTokenKind::String: {
      ++index_;
      auto text = parse_string();
      if (!text) return std::unexpected(text.error());
      // token.text is the view from parse_string and may be overwritten by a later string, so it
      // must be copied to be kept.
      token.text = *text;
      return token;
    }
    case JsonTokenKind::Number: {
      // The cursor is not advanced first, since parse_number needs the sign or first digit.
      auto number = parse_number();
      if (!number) return std::unexpected(number.error());
      token.number = *number;
      return token;
    }
    case JsonTokenKind::True:
    case JsonTokenKind::False:
    case JsonTokenKind::Null: {
      ++index_;
      const auto rest = token.kind == JsonTokenKind::True    ? "rue"
                        : token.kind == JsonTokenKind::False ? "alse"
                                                             : "ull";
      if (auto ok = parse_ident(rest); !ok) return std::unexpected(ok.error());
      return token;
    }
    default:
      // Brackets, colons and commas are one byte each. Whether one is allowed at this place is not
      // checked here.
      ++index_;
      return token;
  }
}

}  // namespace kavo::util
