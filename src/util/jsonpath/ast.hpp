// The parsed form of a JSONPath query, shared by the parser and the evaluator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace re2 {
class RE2;
}

namespace kavo::util::jsonpath {

struct LogicalExpr;

struct NameSelector {
  std::string name;
};
struct WildcardSelector {};
struct IndexSelector {
  std::int64_t index = 0;
};
struct SliceSelector {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::int64_t step = 1;
};
struct FilterSelector {
  std::shared_ptr<const LogicalExpr> expression;
};
using Selector =
    std::variant<NameSelector, WildcardSelector, IndexSelector, SliceSelector, FilterSelector>;

struct Segment {
  bool descendant = false;
  std::vector<Selector> selectors;
};

struct Query {
  // `@` (the current node of a filter) instead of `$` (the root).
  bool relative = false;
  std::vector<Segment> segments;
  // Only child segments of one name or index each: selects at most one node.
  bool singular = false;
};

enum class FunctionKind { Length, Count, Match, Search, Value };

struct FunctionCall;

struct Literal {
  nlohmann::json value;
};

// A function argument or an operand of a comparison.
using Operand = std::variant<Literal, Query, std::shared_ptr<const FunctionCall>>;

struct FunctionCall {
  FunctionKind kind = FunctionKind::Length;
  std::vector<Operand> arguments;
  // match() and search() with a literal pattern compile it once; null when
  // the pattern comes from the document or does not compile.
  std::shared_ptr<const re2::RE2> fixed_pattern;
  bool fixed_pattern_given = false;
};

enum class Comparison { Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual };

struct LogicalExpr {
  enum class Kind { Or, And, Not, Compare, Exists, Test };
  Kind kind = Kind::Exists;
  // Or, And: the operands; Not: the one operand.
  std::vector<std::shared_ptr<const LogicalExpr>> operands;
  // Compare
  Comparison comparison = Comparison::Equal;
  std::optional<Operand> left;
  std::optional<Operand> right;
  // Exists
  std::optional<Query> query;
  // Test: a function whose result is a logical value
  std::shared_ptr<const FunctionCall> function;
};

}  // namespace kavo::util::jsonpath
