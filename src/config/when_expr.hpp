// The `when:` condition language of pipeline steps: comparisons of two values
// with `==` / `!=`, chained by `&&` and `||` strictly left to right (no
// precedence, no short-circuit). Parsing and evaluation are one pass.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kavo::config {

class WhenParseError {
 public:
  enum class Kind {
    ExpectedOperator,
    ExpectedValue,
    UnterminatedString,
    UnexpectedToken,
    TrailingInput
  };

  static WhenParseError expected_operator(std::size_t position);
  static WhenParseError expected_value(std::size_t position);
  static WhenParseError unterminated_string(std::size_t position);
  static WhenParseError unexpected_token(std::string token, std::size_t position);
  static WhenParseError trailing_input(std::string rest, std::size_t position);

  Kind kind() const { return kind_; }
  // Byte offset into the condition text, counted from 0.
  std::size_t position() const { return position_; }
  // The token of UnexpectedToken or the rest of TrailingInput; empty otherwise.
  const std::string& text() const { return text_; }

  std::string message() const;

  bool operator==(const WhenParseError&) const = default;

 private:
  WhenParseError(Kind kind, std::size_t position, std::string text)
      : kind_(kind), position_(position), text_(std::move(text)) {}

  Kind kind_;
  std::size_t position_;
  std::string text_;
};

// The parser's cursor: the condition bytes and the current byte offset.
struct WhenParser {
  std::string_view text;
  std::size_t position = 0;
};

// Reads one value: a single-quoted text (no escapes) or a bare token.
[[nodiscard]] std::expected<std::string, WhenParseError> parse_when_value(WhenParser& parser);
// Reads VALUE (==|!=) VALUE and compares the two texts byte for byte.
[[nodiscard]] std::expected<bool, WhenParseError> parse_when_comparison(WhenParser& parser);
// Reads a chain of comparisons; stops at the first byte it cannot use.
[[nodiscard]] std::expected<bool, WhenParseError> parse_when(WhenParser& parser);
// The whole-text form: after the chain only blanks may remain.
[[nodiscard]] std::expected<bool, WhenParseError> evaluate_when(std::string_view condition);

// Fills the run-time placeholders inside one value token.
using WhenValueFiller = std::function<std::string(std::string_view token)>;

// The injection-safe evaluation used at run time: the condition is parsed as
// written, and only then is each value token filled and compared as data. Text
// pasted in from a step output or an input can therefore never add operators,
// quotes or connectives. A filled bare token loses the five blank bytes at both
// ends (so a tool output "yes\n" still equals `yes`); a filled quoted token is
// compared exactly. Errors name positions in the condition as written.
[[nodiscard]] std::expected<bool, WhenParseError> evaluate_when_filled(std::string_view condition,
                                                                       const WhenValueFiller& fill);

}  // namespace kavo::config
