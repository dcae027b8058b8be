/*
 * Builds the syntax tree of a template from the lexer's tokens by recursive descent over one
 * shared token cursor. body() collects statements; a tag with an inner body calls it again, naming
 * the tags that may end it. Expressions descend through one method per precedence level, while
 * postfix and filter chains are built in loops. Filter and test names and their arguments are
 * resolved here, so the tree points at their specs. An error is thrown from whatever depth it
 * occurs at and becomes a returned value at the entry point.
 */
#include "util/template/template_parser.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "util/template/template_lexer.hpp"
#include "util/template/template_number.hpp"

namespace kavo::util::template_impl {
namespace {

Stmt new_statement(StmtKind kind, TemplatePosition position) {
  Stmt stmt;
  stmt.kind = kind;
  stmt.position = position;
  return stmt;
}

// A compile error unwinds the recursive descent to compile_template, which
// returns it as a value.
struct CompileFailure {
  TemplateError error;
};

[[noreturn]] void compile_fail(std::string_view what, TemplatePosition at) {
  throw CompileFailure{TemplateError(what, at)};
}

// Statement tags that end the body being parsed.
enum class Ender { none, elif_, else_, endif, endfor, endset };

class Parser {
 public:
  // The list must hold at least the end token, as tokenize() ensures: peek() and next() index it
  // without testing for empty.
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  CompiledTemplate run() {
    CompiledTemplate compiled;
    compiled.body = body({});
    // With no enders given, body() returns only at the end token; a stray "endif" has already
    // failed inside it.
    if (peek().kind != TokenKind::end) compile_fail("unexpected tag", peek().position);
    return compiled;
  }

 private:
  // ---- tokens ---------------------------------------------------------------
  const Token& peek(std::size_t ahead = 0) const {
    // Lookahead past the last token sees the end token again, so callers need no bounds check.
    const std::size_t i = std::min(index_ + ahead, tokens_.size() - 1);
    return tokens_[i];
  }
  // Returns the current token and steps on, except at the last one. The reference stays valid
  // while parsing continues, because tokens_ does not change after construction.
  const Token& next() {
    const Token& token = tokens_[index_];
    if (index_ + 1 < tokens_.size()) ++index_;
    return token;
  }
  bool is_op(std::string_view op, std::size_t ahead = 0) const {
    return peek(ahead).kind == TokenKind::op && peek(ahead).value == op;
  }
  bool is_name(std::string_view name, std::size_t ahead = 0) const {
    return peek(ahead).kind == TokenKind::name && peek(ahead).value == name;
  }
  [[noreturn]] void unexpected(std::string_view expected) const {
    const Token& token = peek();
    if (token.kind == TokenKind::end)
      compile_fail("unexpected end of template, expected " + std::string(expected), token.position);
    compile_fail("unexpected " + describe(token) + ", expected " + std::string(expected),
                 token.position);
  }
  static std::string describe(const Token& token) {
    switch (token.kind) {
      case TokenKind::text:
        return "text";
      case TokenKind::var_begin:
        return "'{{'";
      case TokenKind::var_end:
        return "'}}'";
      case TokenKind::block_begin:
        return "'{%'";
      case TokenKind::block_end:
        return "'%}'";
      case TokenKind::name:
        return "name";
      case TokenKind::string:
        return "text literal";
      case TokenKind::integer:
      case TokenKind::floating:
        return "number";
      case TokenKind::op:
        return "operator";
      case TokenKind::end:
        return "end of template";
    }
    return "token";
  }
  void expect_op(std::string_view op) {
    if (!is_op(op)) unexpected("'" + std::string(op) + "'");
    next();
  }
  void expect_block_end() {
    if (peek().kind != TokenKind::block_end) unexpected("'%}'");
    next();
  }
  std::string expect_name(std::string_view what) {
    if (peek().kind != TokenKind::name) unexpected(what);
    return next().value;
  }

  // ---- nesting --------------------------------------------------------------
  class Nest {
   public:
    Nest(Parser& parser, TemplatePosition at) : parser_(parser) {
      // When this throws, the destructor does not run and depth_ stays raised; that has no effect,
      // since the exception ends the parse. The message spells out the limit, so it must change
      // together with kMaxNesting.
      if (++parser_.depth_ > kMaxNesting) compile_fail("nesting deeper than 64 levels", at);
    }
    ~Nest() { --parser_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& parser_;
  };

  // ---- statements -----------------------------------------------------------
  // Parses statements until a tag in `enders` (left unread: its name is the
  // next token) or the end of the tokens.
  Body body(std::initializer_list<Ender> enders) {
    Body out;
    for (;;) {
      const Token& token = peek();
      switch (token.kind) {
        case TokenKind::end:
          // Names the last entry, so callers list the closing tag last: elif, else, endif reports
          // that 'endif' was expected.
          if (enders.size() != 0) unexpected(ender_text(*(enders.end() - 1)));
          return out;
        case TokenKind::text:
          out.push_back(new_statement(StmtKind::text, token.position));
          out.back().text = token.value;
          next();
          break;
        case TokenKind::var_begin: {
          Stmt stmt = new_statement(StmtKind::output, token.position);
          next();
          stmt.expr = expression();
          if (peek().kind != TokenKind::var_end) unexpected("'}}'");
          next();
          out.push_back(std::move(stmt));
          break;
        }
        case TokenKind::block_begin: {
          // The current token is the opening "{%", so the tag's name is one ahead.
          const Ender ender = ender_of(peek(1));
          if (ender != Ender::none) {
            for (Ender e : enders)
              if (e == ender) {
                // Steps over the "{%" only; the caller reads the name to learn which tag ended the
                // body.
                next();
                return out;
              }
            // Reached by an ender that does not belong here, such as "endfor" directly inside an
            // "if".
            compile_fail("unexpected '" + peek(1).value + "' tag", peek(1).position);
          }
          next();
          out.push_back(statement());
          break;
        }
        default:
          unexpected("text or a tag");
      }
    }
  }

  static Ender ender_of(const Token& token) {
    if (token.kind != TokenKind::name) return Ender::none;
    if (token.value == "elif") return Ender::elif_;
    if (token.value == "else") return Ender::else_;
    if (token.value == "endif") return Ender::endif;
    if (token.value == "endfor") return Ender::endfor;
    if (token.value == "endset") return Ender::endset;
    return Ender::none;
  }
  static std::string ender_text(Ender ender) {
    switch (ender) {
      case Ender::elif_:
        return "'elif'";
      case Ender::else_:
        return "'else'";
      case Ender::endif:
        return "'endif'";
      case Ender::endfor:
        return "'endfor'";
      case Ender::endset:
        return "'endset'";
      default:
        return "a tag";
    }
  }

  Stmt statement() {
    const Token& keyword = peek();
    if (keyword.kind != TokenKind::name) unexpected("a statement name");
    // Lives until the whole statement is parsed, inner bodies included, so each enclosing tag
    // counts as one level.
    Nest nest(*this, keyword.position);
    if (keyword.value == "if") return if_statement();
    if (keyword.value == "for") return for_statement();
    if (keyword.value == "set") return set_statement();
    compile_fail("unknown tag", keyword.position);
  }

  Stmt if_statement() {
    Stmt stmt = new_statement(StmtKind::if_, next().position);
    for (;;) {
      Branch branch;
      branch.condition = expression();
      expect_block_end();
      branch.body = body({Ender::elif_, Ender::else_, Ender::endif});
      stmt.branches.push_back(std::move(branch));
      // body() stopped at this name. After "elif" the loop reads a new condition; after "else" or
      // "endif" the statement is finished below.
      const std::string word = next().value;
      if (word == "elif") continue;
      if (word == "else") {
        expect_block_end();
        // The else branch is a last branch whose condition is left unset. Its body accepts only
        // "endif", so an "elif" or a second "else" after it fails.
        Branch last;
        last.body = body({Ender::endif});
        next();
        stmt.branches.push_back(std::move(last));
      }
      expect_block_end();
      return stmt;
    }
  }

  Stmt for_statement() {
    Stmt stmt = new_statement(StmtKind::for_, next().position);
    stmt.targets.push_back(expect_name("a loop variable"));
    while (is_op(",")) {
      next();
      stmt.targets.push_back(expect_name("a loop variable"));
    }
    if (!is_name("in")) unexpected("'in'");
    next();
    // Not expression(), which would take the "if" of "for x in items if x > 1" as the start of a
    // conditional value.
    stmt.expr = or_expression();
    if (is_name("if")) {
      next();
      stmt.loop_filter = or_expression();
    }
    expect_block_end();
    stmt.body = body({Ender::else_, Ender::endfor});
    // Consumes the ender's name. If it is not "else" it was "endfor", and only the closing mark
    // remains.
    if (next().value == "else") {
      expect_block_end();
      stmt.else_body = body({Ender::endfor});
      next();
    }
    expect_block_end();
    return stmt;
  }

  Stmt set_statement() {
    Stmt stmt = new_statement(StmtKind::set, next().position);
    stmt.text = expect_name("a variable name");
    if (is_op("=")) {
      next();
      stmt.expr = expression();
      expect_block_end();
      return stmt;
    }
    expect_block_end();
    // Without "=" the statement becomes a block whose body supplies the value; the variable name
    // stays in text for both forms.
    stmt.kind = StmtKind::set_block;
    stmt.body = body({Ender::endset});
    next();
    expect_block_end();
    return stmt;
  }

  // ---- expressions ----------------------------------------------------------
  static Expr node(ExprKind kind, TemplatePosition at) {
    auto expr = std::make_unique<ExprNode>();
    expr->kind = kind;
    expr->position = at;
    return expr;
  }

  Expr expression() {
    Nest nest(*this, peek().position);
    Expr value = or_expression();
    if (!is_name("if")) return value;
    Expr cond = node(ExprKind::conditional, next().position);
    // Operands are stored in source order, value, condition, alternative: "a if b else c" gives a,
    // b, c.
    cond->operands.push_back(std::move(value));
    cond->operands.push_back(or_expression());
    if (is_name("else")) {
      next();
      // Recursing here groups to the right: in "a if p else b if q else c" the second conditional
      // is the alternative of the first.
      cond->operands.push_back(expression());
    } else {
      // A null third operand marks the missing else, so the node still has three operands.
      cond->operands.push_back(nullptr);
    }
    return cond;
  }

  // One node for a chain of the same kind of operator.
  template <typename Operand, typename IsOp>
  Expr chain(ExprKind kind, Operand operand, IsOp is_chain_op) {
    // "1 - 2 + 3" becomes one node with operands 1, 2, 3 and ops "-", "+"; ops[i] stands between
    // operands i and i + 1. A lone operand is returned without a wrapper, and a long chain adds no
    // nesting.
    Expr first = (this->*operand)();
    if (!is_chain_op()) return first;
    Expr out = node(kind, peek().position);
    out->operands.push_back(std::move(first));
    while (is_chain_op()) {
      out->ops.push_back(next().value);
      out->operands.push_back((this->*operand)());
    }
    return out;
  }

  Expr or_expression() {
    return chain(ExprKind::or_, &Parser::and_expression, [this] { return is_name("or"); });
  }
  Expr and_expression() {
    return chain(ExprKind::and_, &Parser::not_expression, [this] { return is_name("and"); });
  }
  Expr not_expression() {
    // "not" binds looser than comparison: "not a == b" negates the whole comparison.
    if (!is_name("not")) return compare_expression();
    Nest nest(*this, peek().position);
    Expr out = node(ExprKind::not_, next().position);
    out->operands.push_back(not_expression());
    return out;
  }
  Expr compare_expression() {
    Expr first = arithmetic_expression();
    if (!compare_op_ahead()) return first;
    // "1 < x < 5" becomes a single node with three operands and two ops, not a comparison of a
    // comparison.
    Expr out = node(ExprKind::compare, peek().position);
    out->operands.push_back(std::move(first));
    while (compare_op_ahead()) {
      if (is_name("not")) {
        // Consumes both words of "not in" and stores them as the single op "notin", the spelling
        // the operators' compare() tests for.
        next();
        next();
        out->ops.push_back("notin");
      } else {
        out->ops.push_back(next().value);
      }
      out->operands.push_back(arithmetic_expression());
    }
    return out;
  }
  bool compare_op_ahead() const {
    // "not" counts as a comparison only with "in" right behind it, hence the second lookahead.
    if (is_name("in") || (is_name("not") && is_name("in", 1))) return true;
    if (peek().kind != TokenKind::op) return false;
    const std::string& op = peek().value;
    return op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=";
  }
  Expr arithmetic_expression() {
    // "~" binds tighter than "+" and "-" but looser than "*": "1 + 2 ~ 3 * 4" groups as 1 + (2 ~
    // (3 * 4)).
    return chain(ExprKind::arithmetic, &Parser::concat_expression,
                 [this] { return is_op("+") || is_op("-"); });
  }
  Expr concat_expression() {
    return chain(ExprKind::concat, &Parser::term_expression, [this] { return is_op("~"); });
  }
  Expr term_expression() {
    return chain(ExprKind::arithmetic, &Parser::filtered_unary,
                 [this] { return is_op("*") || is_op("/") || is_op("//") || is_op("%"); });
  }
  // As usual for this language, "-x | f" applies f to -x.
  Expr unary_expression(bool with_filters = true) {
    Expr out;
    if (is_op("-") || is_op("+")) {
      Nest nest(*this, peek().position);
      out = node(is_op("-") ? ExprKind::negate : ExprKind::plus, next().position);
      // Passing false holds filters back until the outermost sign of a run such as "- -x". Postfix
      // parts bind tighter than the sign, so "-x.y" negates x.y.
      out->operands.push_back(unary_expression(false));
    } else {
      out = postfix(primary());
    }
    return with_filters ? filters(std::move(out)) : std::move(out);
  }

  // chain() calls its operand through a member pointer without arguments, and a default argument
  // is not part of that pointer's type.
  Expr filtered_unary() { return unary_expression(); }

  Expr primary() {
    const Token& token = peek();
    switch (token.kind) {
      case TokenKind::name:
        return name_or_constant();
      case TokenKind::string: {
        Expr out = node(ExprKind::literal, token.position);
        // Adjacent text literals join into one: 'ab' "cd" is the text abcd.
        std::string text;
        while (peek().kind == TokenKind::string) text += next().value;
        out->value = TemplateValue(std::move(text));
        return out;
      }
      case TokenKind::integer:
        return integer_literal(next());
      case TokenKind::floating:
        return float_literal(next());
      case TokenKind::op:
        if (token.value == "(") {
          next();
          // Parentheses only group and leave no node of their own, so errors inside keep the
          // positions of the inner tokens.
          Expr inner = expression();
          expect_op(")");
          return inner;
        }
        if (token.value == "[") return list_literal();
        break;
      default:
        break;
    }
    unexpected("an expression");
  }

  Expr name_or_constant() {
    const Token& token = next();
    Expr out = node(ExprKind::literal, token.position);
    const std::string& word = token.value;
    if (word == "true" || word == "True")
      out->value = TemplateValue(true);
    else if (word == "false" || word == "False")
      out->value = TemplateValue(false);
    else if (word == "none" || word == "None")
      out->value = TemplateValue::none();
    else {
      // The node starts out as a literal and is turned into a name once the word matches no
      // constant.
      out->kind = ExprKind::name;
      out->text = word;
    }
    return out;
  }

  static Expr integer_literal(const Token& token) {
    // The sign is not part of the literal, so the range is that of an unsigned 64-bit integer, up
    // to 18446744073709551615; one more fails.
    std::uint64_t value = 0;
    auto [end, ec] =
        std::from_chars(token.value.data(), token.value.data() + token.value.size(), value);
    if (ec != std::errc() || end != token.value.data() + token.value.size())
      compile_fail("integer literal out of range", token.position);
    Expr out = node(ExprKind::literal, token.position);
    // The optional can be dereferenced unchecked, because an unsigned 64-bit value fits one of the
    // two integer kinds.
    out->value = *integer_value(static_cast<Wide>(value));
    return out;
  }

  static Expr float_literal(const Token& token) {
    const double value = std::strtod(token.value.c_str(), nullptr);
    // strtod turns "1e999" into infinity, which is refused here, so a literal cannot bring a
    // non-finite number into a template.
    if (!std::isfinite(value)) compile_fail("float literal out of range", token.position);
    Expr out = node(ExprKind::literal, token.position);
    out->value = TemplateValue(value);
    return out;
  }

  Expr list_literal() {
    Nest nest(*this, peek().position);
    Expr out = node(ExprKind::list, next().position);
    while (!is_op("]")) {
      out->operands.push_back(expression());
      // A comma may be followed directly by the bracket: "[1, 2,]" has two elements, and "[]"
      // none.
      if (!is_op(",")) break;
      next();
    }
    expect_op("]");
    return out;
  }

  Expr postfix(Expr subject) {
    for (;;) {
      if (is_op(".")) {
        const TemplatePosition at = next().position;
        Expr out = node(ExprKind::attribute, at);
        // "x.0" builds the same kind of node as "x[0]", with the subject first and the index
        // second.
        if (peek().kind == TokenKind::integer) {
          out->kind = ExprKind::item;
          out->operands.push_back(std::move(subject));
          out->operands.push_back(integer_literal(next()));
        } else {
          out->text = expect_name("an attribute name");
          out->operands.push_back(std::move(subject));
        }
        // The finished node becomes the subject of the next round, so "a.b.c" nests to the left
        // with "a" innermost. The subject must stay operand 0, since nest_checked() follows that
        // link.
        subject = nest_checked(std::move(out));
      } else if (is_op("[")) {
        Nest nest(*this, peek().position);
        Expr out = node(ExprKind::item, next().position);
        out->operands.push_back(std::move(subject));
        out->operands.push_back(expression());
        expect_op("]");
        subject = nest_checked(std::move(out));
      } else if (is_op("(")) {
        compile_fail("calls are not supported", peek().position);
      } else {
        return subject;
      }
    }
  }

  // Applied from left to right: "x | f | g" gives g the result of f, and "x | f is t" tests the
  // filtered value.
  Expr filters(Expr subject) {
    for (;;) {
      if (is_op("|")) {
        next();
        subject = filter_call(std::move(subject));
      } else if (is_name("is")) {
        next();
        subject = test_call(std::move(subject));
      } else {
        return subject;
      }
    }
  }

  Expr filter_call(Expr subject) {
    const TemplatePosition at = peek().position;
    const std::string name = expect_name("a filter name");
    const FilterSpec* spec = find_filter(name);
    if (!spec) compile_fail("unknown filter", at);
    Expr out = node(ExprKind::filter, at);
    // The tree keeps this pointer, so the spec must live at least as long as the compiled
    // template.
    out->filter = spec;
    out->operands.push_back(std::move(subject));
    arguments(*out, spec->params, spec->required, "filter", false);
    return nest_checked(std::move(out));
  }

  Expr test_call(Expr subject) {
    Expr out = node(ExprKind::test, peek().position);
    if (is_name("not")) {
      // "is not" sets a flag on the test node instead of wrapping it in a separate "not" node.
      next();
      out->negated = true;
    }
    const TemplatePosition at = peek().position;
    // The words that are literals elsewhere name tests here.
    std::string name = peek().kind == TokenKind::name ? next().value : "";
    if (name.empty()) {
      // A comparison sign may stand as a test's name: "x is == 3" looks up "==" and reads 3 as its
      // argument.
      if (peek().kind == TokenKind::op &&
          (is_op("==") || is_op("!=") || is_op("<") || is_op("<=") || is_op(">") || is_op(">=")))
        name = next().value;
      else
        unexpected("a test name");
    }
    const TestSpec* spec = find_test(name);
    if (!spec) compile_fail("unknown test", at);
    out->test = spec;
    // Must be set before arguments(), which takes the position for its errors from the node.
    out->position = at;
    out->operands.push_back(std::move(subject));
    arguments(*out, spec->params, spec->required, "test", true);
    return nest_checked(std::move(out));
  }

  // Reads "(a, b, key=c)" (or, for a test, one bare argument) into the node's
  // operands in parameter order.
  void arguments(ExprNode& call, std::span<const std::string_view> params, std::size_t required,
                 std::string_view what, bool bare_allowed) {
    // One slot per parameter: for parameters a, b, c the call "(1, c=3)" fills the first and third
    // and leaves the second null.
    std::vector<Expr> slots(params.size());
    std::size_t positional = 0;
    const TemplatePosition at = call.position;
    auto too_many = [&] { compile_fail("too many arguments for " + std::string(what), at); };
    if (is_op("(")) {
      Nest nest(*this, peek().position);
      next();
      while (!is_op(")")) {
        // The lexer makes "==" a token of its own, so an argument such as "a == b" is not mistaken
        // for a named one.
        if (peek().kind == TokenKind::name && is_op("=", 1)) {
          const TemplatePosition key_at = peek().position;
          const std::string key = next().value;
          next();
          std::size_t i = 0;
          while (i < params.size() && params[i] != key) ++i;
          if (i == params.size())
            compile_fail("unknown argument name for " + std::string(what), key_at);
          if (slots[i]) compile_fail("argument given twice for " + std::string(what), key_at);
          slots[i] = expression();
        } else {
          // too_many() throws, so the slot access below stays in range.
          if (positional >= params.size()) too_many();
          // Happens when a named argument filled the slot earlier, as in "(a=1, 2)" where a is the
          // first parameter.
          if (slots[positional]) compile_fail("argument given twice for " + std::string(what), at);
          slots[positional++] = expression();
        }
        if (!is_op(",")) break;
        next();
      }
      expect_op(")");
    } else if (bare_allowed && bare_argument_ahead()) {
      if (params.empty()) too_many();
      // Reads a primary with its postfix parts and no filters or operators, so in "x is t 3 | f"
      // the filter applies to the result of the test.
      slots[0] = postfix(primary());
    }
    // The required parameters come first in the list; later slots may stay empty.
    for (std::size_t i = 0; i < required; ++i)
      if (!slots[i]) compile_fail("missing argument for " + std::string(what), at);
    // Null slots are appended too, so parameter i is found at operand i + 1 whether or not it was
    // given.
    for (auto& slot : slots) call.operands.push_back(std::move(slot));
  }

  bool bare_argument_ahead() const {
    const Token& token = peek();
    switch (token.kind) {
      case TokenKind::string:
      case TokenKind::integer:
      case TokenKind::floating:
        return true;
      case TokenKind::name:
        // These words continue the surrounding expression: in "x is t and y" the "and" joins two
        // conditions and is not an argument of t.
        return token.value != "else" && token.value != "or" && token.value != "and" &&
               token.value != "if" && token.value != "in" && token.value != "not" &&
               token.value != "is";
      case TokenKind::op:
        return token.value == "[" || token.value == "-";
      default:
        return false;
    }
  }

  // Postfix and filter chains grow the tree without recursion in the parser;
  // their height counts towards the nesting limit as well.
  Expr nest_checked(Expr expr) {
    // Follows first operands only, the side on which chains grow: "a.b.c" has height 2. The check
    // runs as each link is added, so the walk stops soon after the limit.
    std::size_t height = 0;
    for (const ExprNode* n = expr.get(); n && !n->operands.empty(); n = n->operands[0].get())
      if (++height > kMaxNesting) compile_fail("nesting deeper than 64 levels", expr->position);
    return expr;
  }

  std::vector<Token> tokens_;
  std::size_t index_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<CompiledTemplate, TemplateError> compile_template(std::string_view source) {
  // The whole source is lexed before parsing starts, so a bad character on the last line is
  // reported ahead of a grammar error on the first.
  auto tokens = tokenize(source);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // Turns only CompileFailure into a returned error; other exceptions, such as std::bad_alloc,
  // pass through to the caller.
  try {
    return Parser(std::move(*tokens)).run();
  } catch (CompileFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
}

}  // namespace kavo::util::template_impl
