/*
 * Parses and evaluates `when:` conditions in a single pass, without building a tree. A WhenParser
 * holds the text and a byte position that the functions move forward: chain reads comparisons
 * joined by `&&` or `||`, comparison reads two tokens around `==` or `!=`, and read_token reads
 * one value. The parse_when functions work on the caller's parser and leave the rest of the text
 * to the caller, while the evaluate_when functions go through whole_text, which rejects leftovers.
 * An optional filler replaces token text after tokenizing, just before values are compared.
 */
#include "config/when_expr.hpp"

#include "util/text/utf8.hpp"

namespace kavo::config {

// Positions are byte offsets from 0 into the condition. Only unexpected_token and trailing_input
// also carry a piece of the text, which message() quotes.
WhenParseError WhenParseError::expected_operator(std::size_t position) {
  return {Kind::ExpectedOperator, position, {}};
}
WhenParseError WhenParseError::expected_value(std::size_t position) {
  return {Kind::ExpectedValue, position, {}};
}
WhenParseError WhenParseError::unterminated_string(std::size_t position) {
  return {Kind::UnterminatedString, position, {}};
}
WhenParseError WhenParseError::unexpected_token(std::string token, std::size_t position) {
  return {Kind::UnexpectedToken, position, std::move(token)};
}
WhenParseError WhenParseError::trailing_input(std::string rest, std::size_t position) {
  return {Kind::TrailingInput, position, std::move(rest)};
}

std::string WhenParseError::message() const {
  const std::string at = std::to_string(position_);
  switch (kind_) {
    case Kind::ExpectedOperator:
      return "expected comparison operator (`==` or `!=`) at position " + at;
    case Kind::ExpectedValue:
      return "expected value at position " + at;
    case Kind::UnterminatedString:
      return "unterminated string starting at position " + at;
    case Kind::UnexpectedToken:
      return "unexpected `" + text_ + "` at position " + at + " (expected `&&` or `||`)";
    case Kind::TrailingInput:
      return "unexpected trailing input `" + text_ + "` at position " + at;
  }
  // Reached only for a kind without a case above.
  return {};
}

namespace {

// Only these five bytes separate tokens; vertical tab and non-ASCII spaces are value bytes.
bool is_blank(unsigned char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
}

void skip_blanks(WhenParser& parser) {
  while (parser.position < parser.text.size() &&
         is_blank(static_cast<unsigned char>(parser.text[parser.position]))) {
    ++parser.position;
  }
}

// Needs at <= text.size(), as the unsigned subtraction would wrap otherwise. A lone `=`, `!`, `&`
// or `|` is no operator, so `a=b` stays one bare token.
bool operator_starts_at(std::string_view text, std::size_t at) {
  if (text.size() - at < 2) return false;
  const std::string_view pair = text.substr(at, 2);
  return pair == "==" || pair == "!=" || pair == "&&" || pair == "||";
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Valid only as long as the condition text it views. The quoted flag matters only to token_value,
// which trims bare tokens.
struct Token {
  std::string_view bytes;  // a view into the condition text
  bool quoted = false;
};

// On success the position is just behind the token, past the closing quote if there is one.
std::expected<Token, WhenParseError> read_token(WhenParser& parser) {
  skip_blanks(parser);
  const std::string_view text = parser.text;
  if (parser.position >= text.size())
    return std::unexpected(WhenParseError::expected_value(text.size()));
  const std::size_t start = parser.position;
  if (text[start] == '\'') {
    // There is no escape: the next quote ends the string, so a quoted value cannot contain one.
    // `''` is a valid empty value.
    const std::size_t close = text.find('\'', start + 1);
    if (close == std::string_view::npos) {
      parser.position = text.size();
      return std::unexpected(WhenParseError::unterminated_string(start));
    }
    parser.position = close + 1;
    return Token{text.substr(start + 1, close - start - 1), true};
  }
  // A bare token ends at a blank or an operator, so `a==b` needs no spaces. A quote further inside
  // is an ordinary byte.
  std::size_t end = start;
  while (end < text.size() && !is_blank(static_cast<unsigned char>(text[end])) &&
         !operator_starts_at(text, end)) {
    ++end;
  }
  // An operator stands where a value should be: `== b` fails at position 0.
  if (end == start) return std::unexpected(WhenParseError::expected_value(start));
  parser.position = end;
  return Token{text.substr(start, end - start), false};
}

// The filler, when given, turns a token into the text that is compared.
using Filler = const WhenValueFiller*;

// Filling happens after tokenizing, so operators or quotes in the filled text are compared and
// never parsed. A bare token is trimmed after filling, so "ok\n" equals `ok`; quoting it keeps the
// newline.
std::string token_value(const Token& token, Filler fill) {
  if (fill == nullptr) return std::string(token.bytes);
  std::string filled = (*fill)(token.bytes);
  if (token.quoted) return filled;
  return std::string(trim_blanks(filled));
}

std::expected<bool, WhenParseError> comparison(WhenParser& parser, Filler fill) {
  auto left = read_token(parser);
  if (!left) return std::unexpected(left.error());
  skip_blanks(parser);
  const std::string_view text = parser.text;
  if (text.size() - parser.position < 2) {
    return std::unexpected(WhenParseError::expected_operator(parser.position));
  }
  const std::string_view op = text.substr(parser.position, 2);
  // `&&` and `||` end a token too but are refused here: `a && b` fails at position 2.
  if (op != "==" && op != "!=") {
    return std::unexpected(WhenParseError::expected_operator(parser.position));
  }
  parser.position += 2;
  auto right = read_token(parser);
  if (!right) return std::unexpected(right.error());
  // Both tokens are read before either is filled. The comparison is by bytes, so `1` and `1.0`
  // differ.
  const bool equal = token_value(*left, fill) == token_value(*right, fill);
  return op == "==" ? equal : !equal;
}

// Works strictly from left to right, with no precedence: `a==a || b==b && c==d` is (true || true)
// && false, so false.
std::expected<bool, WhenParseError> chain(WhenParser& parser, Filler fill) {
  auto result = comparison(parser, fill);
  if (!result) return result;
  bool value = *result;
  const std::string_view text = parser.text;
  for (;;) {
    skip_blanks(parser);
    // A single leftover byte cannot be a connective. For `a == a &` the chain ends at position 7
    // and whole_text reports the `&` as trailing input.
    if (text.size() - parser.position < 2) return value;
    const char c1 = text[parser.position];
    const char c2 = text[parser.position + 1];
    const bool connective_byte = c1 == '|' || c1 == '&';
    if (!connective_byte) return value;
    if (c2 != c1) {
      // The second byte may be the start of a multi-byte character cut in half, hence the
      // sanitizing.
      return std::unexpected(WhenParseError::unexpected_token(
          util::sanitize_utf8(text.substr(parser.position, 2)), parser.position));
    }
    parser.position += 2;
    // Every comparison is read even when the result is already decided, so a
    // syntax fault anywhere in the condition is always reported.
    auto next = comparison(parser, fill);
    if (!next) return next;
    value = c1 == '|' ? (value || *next) : (value && *next);
  }
}

// Blanks may follow the last comparison, but nothing else. An empty condition fails with an
// expected value at position 0.
std::expected<bool, WhenParseError> whole_text(std::string_view condition, Filler fill) {
  WhenParser parser{condition, 0};
  auto result = chain(parser, fill);
  if (!result) return result;
  skip_blanks(parser);
  if (parser.position < condition.size()) {
    return std::unexpected(WhenParseError::trailing_input(
        util::sanitize_utf8(condition.substr(parser.position)), parser.position));
  }
  return result;
}

}  // namespace

// Drops the quotes and the quoted flag, so `'a'` and `a` give the same string.
std::expected<std::string, WhenParseError> parse_when_value(WhenParser& parser) {
  auto token = read_token(parser);
  if (!token) return std::unexpected(token.error());
  return std::string(token->bytes);
}

std::expected<bool, WhenParseError> parse_when_comparison(WhenParser& parser) {
  return comparison(parser, nullptr);
}

// Stops without error at text that is no connective, leaving the parser there.
std::expected<bool, WhenParseError> parse_when(WhenParser& parser) {
  return chain(parser, nullptr);
}

// Without a filler, placeholders are compared as literal text.
std::expected<bool, WhenParseError> evaluate_when(std::string_view condition) {
  return whole_text(condition, nullptr);
}

// The filler runs for both sides of each comparison read, even when the result is already decided,
// and it may have run before a later syntax fault is found.
std::expected<bool, WhenParseError> evaluate_when_filled(std::string_view condition,
                                                         const WhenValueFiller& fill) {
  return whole_text(condition, &fill);
}

}  // namespace kavo::config
