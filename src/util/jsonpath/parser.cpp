/*
 * Turns query text into a Query tree by recursive descent. Each grammar rule is a method that
 * starts at its first byte and leaves the position just past what it took, giving back blanks that
 * turn out to belong to the caller. Any fault is thrown from deep in the descent and becomes the
 * error message in parse_query. Function calls and comparisons are type-checked while they are
 * parsed, and the evaluator relies on these checks instead of repeating them. The pattern helpers
 * at the end serve both literal patterns here and patterns met during evaluation.
 */
#include "util/jsonpath/parser.hpp"

#include <re2/re2.h>

#include <cstdlib>
#include <limits>

#include "util/text/utf8.hpp"

namespace kavo::util::jsonpath {
namespace {

// 9007199254740991: up to here a double holds each integer exactly.
constexpr std::int64_t kMaxExactInteger = (std::int64_t{1} << 53) - 1;
// Filters, parentheses and function calls nest; this keeps a hostile text
// from exhausting the stack.
constexpr int kMaxNesting = 64;

// Carries a message up through the descent; parse_query catches it, so it does not reach callers.
struct ParseFault {
  std::string message;
};

// What a function takes or yields: a single value, true or false, or a list of nodes.
enum class ValueType { Value, Logical, Nodes };

// The size of `parameters` is also the number of arguments a call must have.
struct FunctionSignature {
  std::string_view name;
  FunctionKind kind;
  std::vector<ValueType> parameters;
  ValueType result;
};

// Built on first use and kept for the life of the program, so references into it stay valid. A new
// function needs a row here and a case in the evaluator.
const std::vector<FunctionSignature>& signatures() {
  static const std::vector<FunctionSignature> table = {
      {"length", FunctionKind::Length, {ValueType::Value}, ValueType::Value},
      {"count", FunctionKind::Count, {ValueType::Nodes}, ValueType::Value},
      {"match", FunctionKind::Match, {ValueType::Value, ValueType::Value}, ValueType::Logical},
      {"search", FunctionKind::Search, {ValueType::Value, ValueType::Value}, ValueType::Logical},
      {"value", FunctionKind::Value, {ValueType::Nodes}, ValueType::Value},
  };
  return table;
}

const FunctionSignature& signature_of(FunctionKind kind) {
  for (const FunctionSignature& s : signatures()) {
    if (s.kind == kind) return s;
  }
  // Each FunctionKind has a row, so the loop returns before this; it just gives the function a
  // reference to end on.
  return signatures().front();
}

// These tests take an int because peek() gives -1 at the end of the text, which fails all of them,
// so loops over them stop there.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_blank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_name_first(int c) {
  // Bytes from 0x80 up are all accepted. Since the whole text was checked as UTF-8 first, a name
  // cannot end inside a sequence.
  return is_alpha(c) || c == '_' || c >= 0x80;
}
bool is_name_char(int c) {
  return is_name_first(c) || is_digit(c);
}
bool is_function_first(int c) {
  return c >= 'a' && c <= 'z';
}
bool is_function_char(int c) {
  return is_function_first(c) || c == '_' || is_digit(c);
}

// Gives -1 for anything that is no hexadecimal digit, the end of the text included.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses one text once. The position and the depth are its whole state, and after a fault the
// object is not used again.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Query root_query() {
    if (peek() != '$') fail("query must begin with '$'");
    Query query = query_at_identifier();
    // Blanks after the last segment have been given back, so "$.a " is refused here.
    if (pos_ != text_.size()) fail("unexpected text after the query");
    return query;
  }

 private:
  // ---- characters -----------------------------------------------------------
  int peek(std::size_t ahead = 0) const {
    // The cast keeps bytes from 0x80 up positive, so none of them can be taken for the -1 that
    // marks the end.
    return pos_ + ahead < text_.size() ? static_cast<unsigned char>(text_[pos_ + ahead]) : -1;
  }
  bool starts_with(std::string_view word) const { return text_.substr(pos_).starts_with(word); }
  void skip_blanks() {
    while (is_blank(peek())) ++pos_;
  }
  // The position is a byte offset from 0. Some callers move pos_ back first, so that the message
  // points at the start of the offending word.
  [[noreturn]] void fail(std::string message) const {
    throw ParseFault{message + " at position " + std::to_string(pos_)};
  }
  void expect(char c) {
    if (peek() != static_cast<unsigned char>(c)) fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  // Counts one level for as long as it lives. Queries, filter expressions and function calls share
  // the count: in $[?(@.a)] the root query, the filter, the parenthesis and the inner query make
  // 4.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : parser(p) {
      if (++parser.depth_ > kMaxNesting) parser.fail("query nested too deeply");
    }
    ~DepthGuard() { --parser.depth_; }
    Parser& parser;
  };

  // ---- queries and segments -------------------------------------------------
  Query query_at_identifier() {
    DepthGuard guard(*this);
    Query query;
    // The caller has already seen `$` or `@` here, so anything but `@` is the root.
    query.relative = peek() == '@';
    ++pos_;
    query.singular = true;
    for (;;) {
      // Blanks may stand before a segment. When none follows, they are given back, because at the
      // end of the text they are an error and inside a filter the caller skips them itself.
      const std::size_t before = pos_;
      skip_blanks();
      if (peek() != '[' && peek() != '.') {
        pos_ = before;
        break;
      }
      Segment segment = this->segment();
      // One such segment makes the whole query non-singular for good: $.a[0] stays singular, while
      // $..a, $[*], $[0,1] and $[0:1] do not.
      if (segment.descendant || segment.selectors.size() != 1 ||
          !(std::holds_alternative<NameSelector>(segment.selectors[0]) ||
            std::holds_alternative<IndexSelector>(segment.selectors[0]))) {
        query.singular = false;
      }
      query.segments.push_back(std::move(segment));
    }
    return query;
  }

  Segment segment() {
    Segment segment;
    if (peek() == '[') {
      segment.selectors = bracketed();
      return segment;
    }
    ++pos_;  // '.'
    if (peek() == '.') {
      ++pos_;
      segment.descendant = true;
      // A bracket may follow two dots but not one: $..[0] is taken here, while $.[0] falls through
      // to the name check and fails.
      if (peek() == '[') {
        segment.selectors = bracketed();
        return segment;
      }
    }
    if (peek() == '*') {
      ++pos_;
      segment.selectors.emplace_back(WildcardSelector{});
      return segment;
    }
    if (!is_name_first(peek())) fail("expected a member name or '*'");
    const std::size_t start = pos_;
    while (is_name_char(peek())) ++pos_;
    segment.selectors.emplace_back(NameSelector{std::string(text_.substr(start, pos_ - start))});
    return segment;
  }

  std::vector<Selector> bracketed() {
    expect('[');
    std::vector<Selector> selectors;
    skip_blanks();
    for (;;) {
      // At least one selector is needed, and one after each comma, so both "[]" and "[0,]" fail
      // inside selector().
      selectors.push_back(selector());
      skip_blanks();
      if (peek() == ',') {
        ++pos_;
        skip_blanks();
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return selectors;
      }
      fail("expected ',' or ']'");
    }
  }

  Selector selector() {
    const int c = peek();
    if (c == '\'' || c == '"') return NameSelector{string_literal()};
    if (c == '*') {
      ++pos_;
      return WildcardSelector{};
    }
    if (c == '?') {
      ++pos_;
      skip_blanks();
      return FilterSelector{logical_or()};
    }
    // A colon here begins a slice without a start, as in [:2].
    if (c == '-' || is_digit(c) || c == ':') return index_or_slice();
    fail("expected a selector");
  }

  Selector index_or_slice() {
    std::optional<std::int64_t> start;
    if (peek() != ':') start = integer();
    // Blanks after the first integer may lead to a slice's colon or belong to bracketed(); for a
    // plain index they are given back.
    const std::size_t after_start = pos_;
    skip_blanks();
    if (peek() != ':') {
      if (!start) fail("expected an index");
      pos_ = after_start;
      return IndexSelector{*start};
    }
    ++pos_;
    SliceSelector slice;
    slice.start = start;
    skip_blanks();
    // A missing bound stays empty rather than getting a number, because its default depends on the
    // sign of the step, which is read later; the evaluator fills it in.
    if (peek() == '-' || is_digit(peek())) {
      slice.end = integer();
      skip_blanks();
    }
    if (peek() == ':') {
      ++pos_;
      skip_blanks();
      // The second colon may stand without a step, as in [1:2:], which keeps the step at 1.
      if (peek() == '-' || is_digit(peek())) slice.step = integer();
    }
    return slice;
  }

  // int = "0" / ["-"] DIGIT1 *DIGIT, within +-(2^53-1)
  std::int64_t integer() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (!is_digit(peek())) fail("expected a digit");
    if (peek() == '0') {
      if (negative) fail("'-0' is not an integer");
      ++pos_;
      if (is_digit(peek())) fail("leading zero in an integer");
      return 0;
    }
    std::int64_t value = 0;
    while (is_digit(peek())) {
      value = value * 10 + (peek() - '0');
      ++pos_;
      // Checking after each digit keeps the sum from overflowing: it can reach at most
      // 9007199254740991 * 10 + 9, far below the 64-bit limit. The position goes back so that the
      // message points at the start of the integer.
      if (value > kMaxExactInteger) {
        pos_ = start;
        fail("integer out of range");
      }
    }
    return negative ? -value : value;
  }

  // ---- string literals ------------------------------------------------------
  std::string string_literal() {
    const int quote = peek();
    ++pos_;
    std::string out;
    for (;;) {
      const int c = peek();
      if (c < 0) fail("unterminated string");
      // Only the quote that opened the string closes it, so 'a"b' holds a plain double quote.
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        escape(out, quote);
        continue;
      }
      if (c < 0x20) fail("control character in a string");
      // Multi-byte characters pass through byte by byte, unchanged.
      out += static_cast<char>(c);
      ++pos_;
    }
  }

  void escape(std::string& out, int quote) {
    ++pos_;  // backslash
    const int c = peek();
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '/':
      case '\\':
        out += static_cast<char>(c);
        break;
      // Returns from inside the switch because hex4 has already moved past the digits; the shared
      // step at the end would skip one byte too many.
      case 'u': {
        ++pos_;
        const std::uint32_t unit = hex4();
        append_utf8(out, code_point(unit));
        return;
      }
      default:
        // Only the enclosing quote may be escaped: \" is valid between double quotes and refused
        // between single ones.
        if (c == quote) {
          out += static_cast<char>(c);
          break;
        }
        fail("invalid escape in a string");
    }
    ++pos_;
  }

  std::uint32_t hex4() {
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(peek());
      if (h < 0) fail("expected four hexadecimal digits");
      unit = unit * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return unit;
  }

  // A high surrogate must be followed by an escaped low one.
  char32_t code_point(std::uint32_t unit) {
    // Expects the four digits already read; for a pair it also consumes the second escape.
    if (unit >= 0xDC00 && unit <= 0xDFFF) fail("lone low surrogate");
    if (unit < 0xD800 || unit > 0xDBFF) return static_cast<char32_t>(unit);
    if (peek() != '\\' || peek(1) != 'u') fail("high surrogate without a low one");
    pos_ += 2;
    const std::uint32_t low = hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail("high surrogate without a low one");
    // Each half gives 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
  }

  // ---- number literals ------------------------------------------------------
  // number = (int / "-0") [ frac ] [ exp ]
  nlohmann::json number_literal() {
    // Checks the shape by hand first, since the strto functions used below accept more than the
    // grammar does, such as leading blanks or a plus sign.
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (!is_digit(peek())) fail("expected a digit");
    if (peek() == '0') {
      ++pos_;
      if (is_digit(peek())) fail("leading zero in a number");
    } else {
      while (is_digit(peek())) ++pos_;
    }
    // A fraction or an exponent makes the literal a double, so 1e2 becomes 100.0; the evaluator
    // still finds it equal to the integer 100.
    bool integral = true;
    if (peek() == '.') {
      integral = false;
      ++pos_;
      if (!is_digit(peek())) fail("expected a digit after '.'");
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) fail("expected a digit in the exponent");
      while (is_digit(peek())) ++pos_;
    }
    const std::string digits(text_.substr(start, pos_ - start));
    if (integral) {
      // The strto functions set errno on overflow but do not clear it, so an old value would be
      // misread. An integer that does not fit in 64 bits ends up as a double below.
      errno = 0;
      if (digits.front() == '-') {
        const long long v = std::strtoll(digits.c_str(), nullptr, 10);
        // "-0" becomes a plain unsigned zero.
        if (errno == 0) return v == 0 ? nlohmann::json(0u) : nlohmann::json(std::int64_t{v});
      } else {
        const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
        if (errno == 0) return nlohmann::json(std::uint64_t{v});
      }
    }
    return nlohmann::json(std::strtod(digits.c_str(), nullptr));
  }

  // ---- filters --------------------------------------------------------------
  std::shared_ptr<const LogicalExpr> logical_or() {
    // The loosest binding level: its operands are whole && chains, so a || b && c becomes Or(a,
    // And(b, c)). Filters and parentheses come through here, which is why the depth is counted at
    // this point.
    DepthGuard guard(*this);
    auto first = logical_and();
    std::vector<std::shared_ptr<const LogicalExpr>> operands{first};
    for (;;) {
      const std::size_t before = pos_;
      skip_blanks();
      if (!starts_with("||")) {
        // The blanks are left to the caller, which may expect a ',' or a closing bracket after
        // them.
        pos_ = before;
        break;
      }
      pos_ += 2;
      skip_blanks();
      operands.push_back(logical_and());
    }
    // A lone operand is returned as it is, so the tree has no Or node with a single child.
    if (operands.size() == 1) return first;
    auto node = std::make_shared<LogicalExpr>();
    node->kind = LogicalExpr::Kind::Or;
    node->operands = std::move(operands);
    return node;
  }

  std::shared_ptr<const LogicalExpr> logical_and() {
    // Takes no depth of its own: basic() can nest again only through a parenthesis, a query or a
    // function call, and each of these is counted.
    auto first = basic();
    std::vector<std::shared_ptr<const LogicalExpr>> operands{first};
    for (;;) {
      const std::size_t before = pos_;
      skip_blanks();
      if (!starts_with("&&")) {
        pos_ = before;
        break;
      }
      pos_ += 2;
      skip_blanks();
      operands.push_back(basic());
    }
    if (operands.size() == 1) return first;
    auto node = std::make_shared<LogicalExpr>();
    node->kind = LogicalExpr::Kind::And;
    node->operands = std::move(operands);
    return node;
  }

  std::shared_ptr<const LogicalExpr> parenthesised() {
    expect('(');
    skip_blanks();
    // Parentheses leave no node behind; they show only in the shape of the tree.
    auto inner = logical_or();
    skip_blanks();
    expect(')');
    return inner;
  }

  std::shared_ptr<const LogicalExpr> basic() {
    if (peek() == '!') {
      ++pos_;
      skip_blanks();
      auto node = std::make_shared<LogicalExpr>();
      node->kind = LogicalExpr::Kind::Not;
      if (peek() == '(') {
        node->operands.push_back(parenthesised());
      } else {
        const int c = peek();
        if (c != '@' && c != '$' && !is_function_first(c)) fail("expected a query or a function");
        // `!` applies to a test or a parenthesis, not to a comparison: in "!@.a == 1" the operand
        // ends after @.a and the caller then refuses "==". "!(@.a == 1)" is the accepted form.
        node->operands.push_back(test_of(operand()));
      }
      return node;
    }
    if (peek() == '(') return parenthesised();
    Operand left = operand();
    const std::size_t before = pos_;
    skip_blanks();
    auto comparison = comparison_operator();
    if (!comparison) {
      // Without an operator the operand is a test by itself, and the blanks skipped while looking
      // for one are given back.
      pos_ = before;
      return test_of(std::move(left));
    }
    skip_blanks();
    Operand right = operand();
    // Both sides are checked once read, so a fault is reported at the position after the right
    // one. Comparisons do not chain: in "1 < 2 < 3" the second "<" is left over and refused by the
    // caller.
    check_comparable(left);
    check_comparable(right);
    auto node = std::make_shared<LogicalExpr>();
    node->kind = LogicalExpr::Kind::Compare;
    node->comparison = *comparison;
    node->left = std::move(left);
    node->right = std::move(right);
    return node;
  }

  std::optional<Comparison> comparison_operator() {
    // The two-character operators must come first, or "<=" would be read as "<" with a stray "="
    // behind it.
    static constexpr std::pair<std::string_view, Comparison> kOperators[] = {
        {"==", Comparison::Equal},       {"!=", Comparison::NotEqual},
        {"<=", Comparison::LessOrEqual}, {">=", Comparison::GreaterOrEqual},
        {"<", Comparison::Less},         {">", Comparison::Greater},
    };
    for (const auto& [word, comparison] : kOperators) {
      if (starts_with(word)) {
        pos_ += word.size();
        return comparison;
      }
    }
    return std::nullopt;
  }

  // An operand standing alone must be a query (existence) or a function
  // whose result is a logical value.
  std::shared_ptr<const LogicalExpr> test_of(Operand operand) {
    auto node = std::make_shared<LogicalExpr>();
    if (auto* query = std::get_if<Query>(&operand)) {
      node->kind = LogicalExpr::Kind::Exists;
      node->query = std::move(*query);
      return node;
    }
    if (auto* call = std::get_if<std::shared_ptr<const FunctionCall>>(&operand)) {
      const FunctionSignature& s = signature_of((*call)->kind);
      // length, count and value yield a value, which has no truth of its own, so a filter such as
      // ?length(@.a) is refused.
      if (s.result == ValueType::Value) {
        fail("the result of '" + std::string(s.name) + "' must be compared");
      }
      node->kind = LogicalExpr::Kind::Test;
      node->function = *call;
      return node;
    }
    fail("a literal must be compared");
  }

  void check_comparable(const Operand& operand) {
    if (auto* query = std::get_if<Query>(&operand)) {
      // The evaluator reads a compared query with its single-node walk, which is valid only for
      // singular queries; $..a or @[*] must not get through. Literals pass without any check.
      if (!query->singular) fail("a query in a comparison must select at most one node");
      return;
    }
    if (auto* call = std::get_if<std::shared_ptr<const FunctionCall>>(&operand)) {
      const FunctionSignature& s = signature_of((*call)->kind);
      if (s.result != ValueType::Value) {
        fail("the result of '" + std::string(s.name) + "' cannot be compared");
      }
    }
  }

  // A literal, a query or a function call.
  Operand operand() {
    const int c = peek();
    if (c == '@' || c == '$') return query_at_identifier();
    if (c == '\'' || c == '"') return Literal{nlohmann::json(string_literal())};
    if (c == '-' || is_digit(c)) return Literal{number_literal()};
    if (is_function_first(c)) {
      const std::size_t start = pos_;
      while (is_function_char(peek())) ++pos_;
      const std::string_view word = text_.substr(start, pos_ - start);
      // The parenthesis must follow the name directly, so "length (@.a)" ends as an unknown word.
      // Looking for it before the literals means that "true(" is treated as a function name.
      if (peek() == '(') return function_call(word, start);
      if (word == "true") return Literal{nlohmann::json(true)};
      if (word == "false") return Literal{nlohmann::json(false)};
      if (word == "null") return Literal{nlohmann::json(nullptr)};
      // Goes back so that the message points at the word, not past it.
      pos_ = start;
      fail("unknown word '" + std::string(word) + "'");
    }
    fail("expected a literal, a query or a function");
  }

  std::shared_ptr<const FunctionCall> function_call(std::string_view name, std::size_t start) {
    DepthGuard guard(*this);
    // Stays null when no row matches; the table outlives the call, so the pointer stays good.
    const FunctionSignature* signature = nullptr;
    for (const FunctionSignature& s : signatures()) {
      if (s.name == name) signature = &s;
    }
    if (!signature) {
      pos_ = start;
      fail("unknown function '" + std::string(name) + "'");
    }
    auto call = std::make_shared<FunctionCall>();
    call->kind = signature->kind;
    expect('(');
    skip_blanks();
    // Empty parentheses are let through here and refused by the argument count below.
    if (peek() != ')') {
      for (;;) {
        const int c = peek();
        // operand() would refuse these too, but with a message that does not name the function.
        if (c == '!' || c == '(')
          fail("a logical expression is no argument of '" + std::string(name) + "'");
        call->arguments.push_back(operand());
        skip_blanks();
        if (peek() == ',') {
          ++pos_;
          skip_blanks();
          continue;
        }
        if (peek() == ')') break;
        fail("expected ',' or ')' after an argument of '" + std::string(name) + "'");
      }
    }
    ++pos_;
    // Must come before the checks below, which index the parameters by the argument's number, and
    // before arguments[1] is read for match and search.
    if (call->arguments.size() != signature->parameters.size()) {
      fail("'" + std::string(name) + "' takes " + std::to_string(signature->parameters.size()) +
           (signature->parameters.size() == 1 ? " argument" : " arguments"));
    }
    for (std::size_t i = 0; i < call->arguments.size(); ++i) {
      check_argument(*signature, i, call->arguments[i]);
    }
    if (call->kind == FunctionKind::Match || call->kind == FunctionKind::Search) {
      if (auto* literal = std::get_if<Literal>(&call->arguments[1])) {
        // Set even when the literal is no string or does not compile. The evaluator then sees a
        // null pattern and answers false, without evaluating the argument again.
        call->fixed_pattern_given = true;
        if (literal->value.is_string()) {
          call->fixed_pattern = compile_pattern(literal->value.get_ref<const std::string&>());
        }
      }
    }
    return call;
  }

  void check_argument(const FunctionSignature& signature, std::size_t index,
                      const Operand& argument) {
    const std::string where =
        "argument " + std::to_string(index + 1) + " of '" + std::string(signature.name) + "'";
    // A node list parameter takes any query, a value parameter only one that selects at most one
    // node: count(@.*) is accepted, length(@.*) is not.
    if (signature.parameters[index] == ValueType::Nodes) {
      if (!std::holds_alternative<Query>(argument)) fail(where + " must be a query");
      return;
    }
    if (auto* query = std::get_if<Query>(&argument)) {
      if (!query->singular) fail(where + " must select at most one node");
      return;
    }
    if (auto* call = std::get_if<std::shared_ptr<const FunctionCall>>(&argument)) {
      // Refuses match() and search() as arguments, since their result is true or false and not a
      // JSON value. Literals need no check.
      if (signature_of((*call)->kind).result != ValueType::Value) {
        fail(where + " must be a value");
      }
    }
  }

  // A view, so the text must outlive the parser.
  std::string_view text_;
  // The next byte to read.
  std::size_t pos_ = 0;
  // Levels open now, changed by DepthGuard alone.
  int depth_ = 0;
};

}  // namespace

std::expected<Query, std::string> parse_query(std::string_view text) {
  // Comes first because names and strings later copy bytes from 0x80 up without looking at them.
  if (!is_valid_utf8(text)) return std::unexpected(std::string("query is not valid UTF-8"));
  try {
    return Parser(text).root_query();
  } catch (const ParseFault& fault) {
    return std::unexpected(fault.message);
  }
}

// Copies the pattern and rewrites just the dots that act as wildcards: "a.b[.]" becomes
// "a[^\n\r]b[.]". It does not check the pattern; RE2 refuses what it cannot parse.
std::string iregexp_to_re2(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // An escaped pair is copied as a unit, so "\." stays a literal dot and "\]" does not end a
    // class.
    if (c == '\\' && i + 1 < pattern.size()) {
      out += c;
      out += pattern[++i];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      continue;
    }
    if (c == '.') {
      // RE2's own dot stops only at a newline by default, while an I-Regexp dot stops at a
      // carriage return too.
      out += "[^\\n\\r]";
      continue;
    }
    out += c;
  }
  return out;
}

std::shared_ptr<const re2::RE2> compile_pattern(std::string_view pattern) {
  RE2::Options options;
  // A pattern may come from the document, and a bad one is an ordinary case that ends in null, not
  // something for RE2 to log.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(iregexp_to_re2(pattern), options);
  // Callers take null as a pattern that matches nothing.
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace kavo::util::jsonpath
