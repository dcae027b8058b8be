// The compiled form of a template: a tree of statements whose expressions are
// trees of ExprNode. Chains of the same operator (a + b - c, a ~ b ~ c, a < b < c,
// a and b and c) are one node with many operands, so long chains stay shallow.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/template/template_error.hpp"
#include "util/template/template_functions.hpp"
#include "util/template/template_value.hpp"

namespace kavo::util::template_impl {

enum class ExprKind {
  literal,      // value
  name,         // text
  attribute,    // operands[0] . text
  item,         // operands[0] [ operands[1] ]
  list,         // [ operands... ]
  not_,         // not operands[0]
  negate,       // - operands[0]
  plus,         // + operands[0]
  arithmetic,   // operands[0] ops[0] operands[1] ops[1] ... (+ - * / // %)
  concat,       // operands joined with ~
  compare,      // operands[0] ops[0] operands[1] ... (== != < <= > >= in notin)
  and_,         // operands joined with and
  or_,          // operands joined with or
  conditional,  // operands[0] if operands[1] else operands[2] (absent: undefined)
  filter,       // operands[0] | filter(operands[1...])
  test,         // operands[0] is [not] test(operands[1...])
};

struct ExprNode {
  ExprKind kind;
  TemplatePosition position;
  TemplateValue value;
  std::string text;
  std::vector<std::unique_ptr<ExprNode>> operands;  // a null operand is an argument not given
  std::vector<std::string> ops;
  const FilterSpec* filter = nullptr;
  const TestSpec* test = nullptr;
  bool negated = false;
};

using Expr = std::unique_ptr<ExprNode>;

enum class StmtKind { text, output, if_, for_, set, set_block };

struct Stmt;
using Body = std::vector<Stmt>;

struct Branch {
  Expr condition;  // null for else
  Body body;
};

struct Stmt {
  StmtKind kind;
  TemplatePosition position;
  std::string text;                  // text, or the name a set assigns
  Expr expr;                         // output, set value, for iterable
  std::vector<Branch> branches;      // if / elif / else
  std::vector<std::string> targets;  // for
  Expr loop_filter;                  // for ... if
  Body body;                         // for, set block
  Body else_body;                    // for
};

struct CompiledTemplate {
  Body body;
};

}  // namespace kavo::util::template_impl
