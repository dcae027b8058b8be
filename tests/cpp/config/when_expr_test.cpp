/*
 * Evaluates `when:` conditions, chains of `==` and `!=` comparisons joined by `&&` and `||`, and
 * pins both results and error positions. `evaluate_when` works on finished text and requires all
 * of it to be used up. `parse_when` and `parse_when_value` beneath it advance a shared cursor and
 * leave the rest to the caller. `evaluate_when_filled` parses the condition as written and fills
 * placeholders token by token through a callback, so pasted text cannot add syntax.
 */
#include "config/when_expr.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kavo::config {
namespace {

using Kind = WhenParseError::Kind;

struct ResultCase {
  std::string condition;
  bool expected;
};

TEST(WhenExpr, EvaluatesComparisonsStrictlyLeftToRight) {
  // A bare token ends at a blank or at `==`, so `a==b` needs no spaces, yet a single `=` or `|`
  // stays part of the value. A quote opens a string only at the start of a token; in `it's` it is
  // an ordinary character. Inside quotes, `==` is plain text.
  const ResultCase cases[] = {
      {"a == a", true},
      {"a == A", false},
      {"a != A", true},
      {"'a b' == 'a b'", true},
      {"'' == ''", true},
      {"a==b", false},
      {"a==a", true},
      {"it's == it's", true},
      {"a|b == a|b", true},
      {"x=y == x=y", true},
      {"x == y || a == a && b == c", false},  // (false || true) && false
      {"a == a && b == c || x == x", true},   // (true && false) || true
      {"a == b || a == a", true},
      {"a == a   \n\t ", true},
      {"\xC3\xA9 == \xC3\xA9", true},
      {"'a == b' == 'a == b'", true},
      {"\v == \v", true},  // vertical tab is a value byte, not a blank
  };
  for (const auto& c : cases) {
    auto result = evaluate_when(c.condition);
    ASSERT_TRUE(result.has_value()) << c.condition << ": " << result.error().message();
    EXPECT_EQ(*result, c.expected) << c.condition;
  }
}

struct ErrorCase {
  std::string condition;
  Kind kind;
  std::size_t position;
  std::string message;
};

TEST(WhenExpr, ReportsErrorsWithBytePositions) {
  // After a complete comparison, a stray `&` or `|` is an unexpected token only if another byte
  // follows, since the message quotes two bytes. A lone `|` at the end is trailing input instead.
  // A missing value is reported where the blanks end, so `a == ` gives 5 and `a ==` gives 4, while
  // an unterminated string is reported at its opening quote.
  const ErrorCase cases[] = {
      {"", Kind::ExpectedValue, 0, "expected value at position 0"},
      {"   ", Kind::ExpectedValue, 3, "expected value at position 3"},
      {"a = b", Kind::ExpectedOperator, 2,
       "expected comparison operator (`==` or `!=`) at position 2"},
      {"a", Kind::ExpectedOperator, 1, "expected comparison operator (`==` or `!=`) at position 1"},
      {"a == ", Kind::ExpectedValue, 5, "expected value at position 5"},
      {"a ==", Kind::ExpectedValue, 4, "expected value at position 4"},
      {"== a", Kind::ExpectedValue, 0, "expected value at position 0"},
      {"'abc == x", Kind::UnterminatedString, 0, "unterminated string starting at position 0"},
      {"a == b & c == d", Kind::UnexpectedToken, 7,
       "unexpected `& ` at position 7 (expected `&&` or `||`)"},
      {"a == b |x", Kind::UnexpectedToken, 7,
       "unexpected `|x` at position 7 (expected `&&` or `||`)"},
      {"a == b c", Kind::TrailingInput, 7, "unexpected trailing input `c` at position 7"},
      {"a == b |", Kind::TrailingInput, 7, "unexpected trailing input `|` at position 7"},
      {"a == b == c", Kind::TrailingInput, 7, "unexpected trailing input `== c` at position 7"},
      {"a == b c  ", Kind::TrailingInput, 7, "unexpected trailing input `c  ` at position 7"},
      // No short-circuit: a fault after a decided result still fails.
      {"x == x || ", Kind::ExpectedValue, 10, "expected value at position 10"},
      {"x == y && 'q", Kind::UnterminatedString, 10, "unterminated string starting at position 10"},
      // Positions count bytes: the two-byte é moves the fault one further.
      {"\xC3\xA9 = b", Kind::ExpectedOperator, 3,
       "expected comparison operator (`==` or `!=`) at position 3"},
      {"hello world == hi", Kind::ExpectedOperator, 6,
       "expected comparison operator (`==` or `!=`) at position 6"},
  };
  for (const auto& c : cases) {
    auto result = evaluate_when(c.condition);
    ASSERT_FALSE(result.has_value()) << c.condition;
    EXPECT_EQ(result.error().kind(), c.kind) << c.condition;
    EXPECT_EQ(result.error().position(), c.position) << c.condition;
    EXPECT_EQ(result.error().message(), c.message) << c.condition;
  }
}

TEST(WhenExpr, IncompleteUtf8InUnexpectedTokenShowsReplacementCharacter) {
  // The message quotes two bytes, here `&` and the first half of the two-byte é. That half alone
  // is not valid UTF-8, so U+FFFD takes its place.
  auto result = evaluate_when("a == b &\xC3\xA9 == x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "unexpected `&\xEF\xBF\xBD` at position 7 (expected `&&` or `||`)");
}

TEST(WhenExpr, ParseWhenLeavesCursorWhereTheChainStopped) {
  WhenParser parser{"a == a || b == c rest", 0};
  auto result = parse_when(parser);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  // The chain ends after `c` at 16, and the blank behind it is skipped too, leaving the cursor on
  // `rest`. The leftover word is no error at this level.
  EXPECT_EQ(parser.position, 17u);

  WhenParser value_parser{"  'x y' z", 0};
  auto value = parse_when_value(value_parser);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "x y");
  // The cursor stops right after the closing quote at index 6; the blank that follows is not
  // consumed.
  EXPECT_EQ(value_parser.position, 7u);
}

// Fills "${NAME}" exactly, the way run-time substitution pastes outside text in.
WhenValueFiller filler(std::map<std::string, std::string> values) {
  // The map is moved into the closure, which therefore owns its values after `filler` returns.
  return [values = std::move(values)](std::string_view token) {
    std::string out(token);
    for (const auto& [name, value] : values) {
      const std::string placeholder = "${" + name + "}";
      // The search resumes behind the pasted value, so a value containing its own placeholder
      // cannot loop forever.
      for (std::size_t at = out.find(placeholder); at != std::string::npos;
           at = out.find(placeholder, at + value.size())) {
        out.replace(at, placeholder.size(), value);
      }
    }
    return out;
  };
}

struct FilledCase {
  std::string condition;
  std::string output;  // value of steps.a.output
  bool expected;
};

TEST(WhenExpr, FilledFormComparesPastedTextAsData) {
  // Pasted into the condition text, this value would close the quote and add a second comparison.
  // Filled as data, it is one string that equals neither `nope` nor `x`.
  const std::string inject = "' == 'x' || '";
  const FilledCase cases[] = {
      {"${steps.a.output} == yes", "yes", true},
      {"${steps.a.output} == yes", "yes\n", true},  // bare tokens lose outer blanks
      {"${steps.a.output} == yes", " \tyes \r\n", true},
      {"'${steps.a.output}' == 'yes'", "yes\n", false},  // quoted tokens compare exactly
      {"${steps.a.output} == 'hello world'", "hello world", true},
      {"${steps.a.output} == hi", "hello world", false},  // no longer a syntax fault
      {"'${steps.a.output}' == 'nope'", inject, false},
      {"'${steps.a.output}' == 'x'", inject, false},
      {"'${steps.a.output}' != 'x'", inject, true},
      {"${steps.a.output} == x", "x || a == a", false},
      {"${steps.a.output} == ${steps.a.output}", "it's", true},
      {"pre-${steps.a.output} == pre-ok", "ok", true},
  };
  // No row may fail to parse, whatever the value holds: `x || a == a` is compared with `x` as a
  // whole and is simply unequal.
  for (const auto& c : cases) {
    auto result = evaluate_when_filled(c.condition, filler({{"steps.a.output", c.output}}));
    ASSERT_TRUE(result.has_value()) << c.condition << ": " << result.error().message();
    EXPECT_EQ(*result, c.expected) << c.condition << " with " << c.output;
  }
}

TEST(WhenExpr, FilledFormAgreesWithTextFormForPlainValues) {
  const char* conditions[] = {"${x} == yes", "${x} != no && ${x} == yes", "'${x}' == yes"};
  for (const char* condition : conditions) {
    std::string pasted = condition;
    // The 4 is the length of `${x}`. One condition uses the placeholder twice, hence the second
    // search.
    pasted.replace(pasted.find("${x}"), 4, "yes");
    if (auto at = pasted.find("${x}"); at != std::string::npos) pasted.replace(at, 4, "yes");
    auto text_form = evaluate_when(pasted);
    auto filled_form = evaluate_when_filled(condition, filler({{"x", "yes"}}));
    ASSERT_TRUE(text_form.has_value() && filled_form.has_value()) << condition;
    EXPECT_EQ(*text_form, *filled_form) << condition;
  }
}

TEST(WhenExpr, FilledFormReportsSyntaxOfTheConditionAsWritten) {
  auto result = evaluate_when_filled("${x} = yes", filler({{"x", "a longer value"}}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::ExpectedOperator);
  // The `=` is at byte 5 of the condition as written. Had the value been pasted in first, the
  // fault would have been at 2, where `longer` begins.
  EXPECT_EQ(result.error().position(), 5u);
}

}  // namespace
}  // namespace kavo::config
