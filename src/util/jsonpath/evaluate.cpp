// Evaluating a parsed query. Nodes are pointers into the document; values a
// function makes (length, count) are held by the operand that made them.
#include <re2/re2.h>

#include <compare>

#include "util/jsonpath/jsonpath.hpp"
#include "util/jsonpath/parser.hpp"

namespace kavo::util {
namespace jsonpath {
namespace {

using nlohmann::json;
using NodeList = JsonPath::NodeList;

// The value of an operand, or nothing (an empty node list, a function
// without result).
struct OperandValue {
  // Borrowed from the document or from a literal in the parsed query, so both must outlive this
  // value.
  const json* node = nullptr;
  std::optional<json> made;
  bool nothing() const { return node == nullptr && !made; }
  // Needs nothing() to be false, or it would dereference a null node.
  const json& get() const { return made ? *made : *node; }
};

// Runs parsed queries against one document. It keeps nothing but the reference to the root, so the
// methods are const and a filter can start further queries on the same object: query selects, a
// filter selector calls test, and test may call query again with the child as the current node.
class Evaluator {
 public:
  explicit Evaluator(const json& root) : root_(root) {}

  // Applies the segments in turn, each to the whole list of nodes the previous one left. For
  // $.a[*] over {"a":[1,2]} the list is the root, then the array, then its two elements. Results
  // are appended to `out`, and a node selected twice stays twice, as in $[0,0].
  void query(const Query& q, const json& current, NodeList& out) const {
    const json& start = q.relative ? current : root_;
    // At most one node can result, so the walk needs no lists.
    if (q.singular) {
      if (const json* node = singular(q, start)) out.push_back(node);
      return;
    }
    NodeList nodes{&start};
    NodeList next;
    for (const Segment& segment : q.segments) {
      next.clear();
      for (const json* node : nodes) {
        if (segment.descendant) {
          descend(segment, *node, next);
        } else {
          select_all(segment, *node, next);
        }
      }
      // Swapping keeps both buffers in use; the old list is cleared at the top of the next round.
      nodes.swap(next);
      if (nodes.empty()) break;
    }
    out.insert(out.end(), nodes.begin(), nodes.end());
  }

  // Needs q.singular: each segment then has exactly one selector, a name or an index, which
  // front() and std::get rely on. A query without segments yields the start node itself, and the
  // first step that finds nothing ends the walk with null.
  const json* singular(const Query& q, const json& start) const {
    const json* node = &start;
    for (const Segment& segment : q.segments) {
      const Selector& selector = segment.selectors.front();
      if (const auto* name = std::get_if<NameSelector>(&selector)) {
        if (!node->is_object()) return nullptr;
        auto it = node->find(name->name);
        if (it == node->end()) return nullptr;
        node = &*it;
      } else {
        node = index_of(*node, std::get<IndexSelector>(selector).index);
        if (!node) return nullptr;
      }
    }
    return node;
  }

 private:
  static const json* index_of(const json& node, std::int64_t index) {
    if (!node.is_array()) return nullptr;
    const auto size = static_cast<std::int64_t>(node.size());
    // Negative indexes count from the end: with 3 elements, -1 gives 2, while -4 gives -1 and is
    // refused below.
    const std::int64_t at = index >= 0 ? index : size + index;
    if (at < 0 || at >= size) return nullptr;
    return &node[static_cast<std::size_t>(at)];
  }

  void select_all(const Segment& segment, const json& node, NodeList& out) const {
    // Results are grouped by selector, not by position, so $[1,0] yields element 1 before element
    // 0.
    for (const Selector& selector : segment.selectors) select(selector, node, out);
  }

  // The node itself, then its children in order, each followed by its own
  // descendants.
  void descend(const Segment& segment, const json& node, NodeList& out) const {
    // Selecting before going down puts outer matches first: $..a over {"a":{"a":1}} yields the
    // inner object, then 1. The recursion goes as deep as the document nests.
    select_all(segment, node, out);
    if (node.is_array() || node.is_object()) {
      for (const json& child : node) descend(segment, child, out);
    }
  }

  void select(const Selector& selector, const json& node, NodeList& out) const {
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, NameSelector>) {
            if (!node.is_object()) return;
            auto it = node.find(s.name);
            if (it != node.end()) out.push_back(&*it);
          } else if constexpr (std::is_same_v<S, WildcardSelector>) {
            if (node.is_array() || node.is_object()) {
              for (const json& child : node) out.push_back(&child);
            }
          } else if constexpr (std::is_same_v<S, IndexSelector>) {
            if (const json* child = index_of(node, s.index)) out.push_back(child);
          } else if constexpr (std::is_same_v<S, SliceSelector>) {
            slice(s, node, out);
          } else {
            // A filter tests the children, not the node itself: each child in turn becomes the
            // current node `@`.
            if (!node.is_array() && !node.is_object()) return;
            for (const json& child : node) {
              if (test(*s.expression, child)) out.push_back(&child);
            }
          }
        },
        selector);
  }

  static void slice(const SliceSelector& s, const json& node, NodeList& out) {
    // A step of 0 selects nothing; without this check it would fall into the backward branch and
    // never advance.
    if (!node.is_array() || s.step == 0) return;
    const auto len = static_cast<std::int64_t>(node.size());
    // Negative bounds count from the end: with 5 elements, -2 becomes 3. The parser's limit on
    // integers keeps the sum far from overflow.
    auto normalize = [len](std::int64_t i) { return i >= 0 ? i : len + i; };
    auto at = [&](std::int64_t i) { out.push_back(&node[static_cast<std::size_t>(i)]); };
    if (s.step > 0) {
      // Going forward the bounds are clamped to 0..len, the lower one included and the upper one
      // not: [1:-1] over 5 elements gives 1 and 4 and takes 1, 2, 3.
      const std::int64_t lower =
          std::min(std::max(normalize(s.start.value_or(0)), std::int64_t{0}), len);
      const std::int64_t upper =
          std::min(std::max(normalize(s.end.value_or(len)), std::int64_t{0}), len);
      for (std::int64_t i = lower; i < upper; i += s.step) at(i);
    } else {
      // Going backward the start is `upper`, included, and the end is `lower`, excluded, so the
      // clamp is to -1..len-1, where -1 means before the first element. [::-1] over 3 elements
      // gives 2 and -1 and takes 2, 1, 0. The missing end is set to -1 directly, because
      // normalising -1 would turn it into the last element.
      const std::int64_t upper =
          std::min(std::max(normalize(s.start.value_or(len - 1)), std::int64_t{-1}), len - 1);
      const std::int64_t lower =
          s.end ? std::min(std::max(normalize(*s.end), std::int64_t{-1}), len - 1) : -1;
      for (std::int64_t i = upper; lower < i; i += s.step) at(i);
    }
  }

  // ---- filters --------------------------------------------------------------
  bool test(const LogicalExpr& e, const json& current) const {
    switch (e.kind) {
      case LogicalExpr::Kind::Or:
        for (const auto& operand : e.operands) {
          if (test(*operand, current)) return true;
        }
        return false;
      case LogicalExpr::Kind::And:
        for (const auto& operand : e.operands) {
          if (!test(*operand, current)) return false;
        }
        return true;
      case LogicalExpr::Kind::Not:
        return !test(*e.operands.front(), current);
      case LogicalExpr::Kind::Exists: {
        NodeList nodes;
        // Presence counts, not truth: `@.a` holds even when the member is null or false.
        query(*e.query, current, nodes);
        return !nodes.empty();
      }
      case LogicalExpr::Kind::Test:
        return logical_function(*e.function, current);
      case LogicalExpr::Kind::Compare:
        return compare(e.comparison, value_of(*e.left, current), value_of(*e.right, current));
    }
    return false;
  }

  // Gives an operand as at most one value. A query operand must be singular, which the parser
  // checks both for comparisons and for value arguments.
  OperandValue value_of(const Operand& operand, const json& current) const {
    if (const auto* literal = std::get_if<Literal>(&operand)) return {&literal->value, {}};
    if (const auto* q = std::get_if<Query>(&operand)) {
      const json& start = q->relative ? current : root_;
      return {singular(*q, start), {}};
    }
    return value_function(*std::get<std::shared_ptr<const FunctionCall>>(operand), current);
  }

  NodeList nodes_of(const Operand& operand, const json& current) const {
    NodeList nodes;
    // The parser lets nothing but a query stand where a node list is expected, so std::get does
    // not throw.
    query(std::get<Query>(operand), current, nodes);
    return nodes;
  }

  OperandValue value_function(const FunctionCall& call, const json& current) const {
    switch (call.kind) {
      case FunctionKind::Length: {
        // The parser has checked the number of arguments, so indexing them is in range here and
        // below.
        OperandValue v = value_of(call.arguments[0], current);
        if (v.nothing()) return {};
        const json& value = v.get();
        if (value.is_string()) {
          // A string's length is counted in code points, not in bytes.
          return {nullptr, json(code_points(value.get_ref<const std::string&>()))};
        }
        if (value.is_array() || value.is_object()) return {nullptr, json(value.size())};
        // Numbers, booleans and null have no length; the result is nothing rather than an error.
        return {};
      }
      case FunctionKind::Count:
        return {nullptr, json(nodes_of(call.arguments[0], current).size())};
      case FunctionKind::Value: {
        NodeList nodes = nodes_of(call.arguments[0], current);
        // value() has a result for exactly one node; none or several give nothing.
        if (nodes.size() != 1) return {};
        return {nodes.front(), {}};
      }
      default:
        return {};
    }
  }

  bool logical_function(const FunctionCall& call, const json& current) const {
    OperandValue subject = value_of(call.arguments[0], current);
    // A subject that is missing or not a string makes the test false, never an error.
    if (subject.nothing() || !subject.get().is_string()) return false;
    std::shared_ptr<const re2::RE2> pattern = call.fixed_pattern;
    // The flag tells a literal pattern that failed to compile (null, so the test is false) from
    // one to be taken from the document, which is compiled again on each test.
    if (!call.fixed_pattern_given) {
      OperandValue given = value_of(call.arguments[1], current);
      if (given.nothing() || !given.get().is_string()) return false;
      pattern = compile_pattern(given.get().get_ref<const std::string&>());
    }
    if (!pattern) return false;
    const std::string& text = subject.get().get_ref<const std::string&>();
    // match() must cover the whole text, search() any part of it: on "abc" the pattern "b" fails
    // the first and passes the second.
    return call.kind == FunctionKind::Match ? RE2::FullMatch(text, *pattern)
                                            : RE2::PartialMatch(text, *pattern);
  }

  static std::size_t code_points(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
      // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9
      // count as one character.
      if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
  }

  // ---- comparisons ----------------------------------------------------------
  static std::partial_ordering number_order(const json& a, const json& b) {
    // is_number_integer holds for signed and unsigned values alike. Widening to 128 bits fits both
    // ranges, so -1 sorts below 18446744073709551615 instead of wrapping round.
    if (a.is_number_integer() && b.is_number_integer()) {
      auto wide = [](const json& v) -> __int128 {
        return v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                      : static_cast<__int128>(v.get<std::int64_t>());
      };
      return wide(a) <=> wide(b);
    }
    return a.get<long double>() <=> b.get<long double>();
  }

  static bool equal(const json& a, const json& b) {
    // Numbers come before the type check because 1 and 1.0 have different nlohmann types and must
    // still be equal. The same rule reaches into arrays and objects through the recursion.
    if (a.is_number() && b.is_number()) return number_order(a, b) == 0;
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!equal(a[i], b[i])) return false;
      }
      return true;
    }
    if (a.is_object()) {
      if (a.size() != b.size()) return false;
      // With equal sizes and distinct names, finding each member of `a` in `b` is enough.
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !equal(*it, *other)) return false;
      }
      return true;
    }
    return a == b;
  }

  // Orders two numbers or two strings; any other pair is not less, either way round. Strings
  // compare by bytes, which for UTF-8 is code point order.
  static bool less(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) return number_order(a, b) < 0;
    if (a.is_string() && b.is_string()) {
      return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
    }
    return false;
  }

  static bool equal_values(const OperandValue& a, const OperandValue& b) {
    // Nothing equals nothing and no value, not even null, so `@.a == @.b` holds where both members
    // are missing.
    if (a.nothing() || b.nothing()) return a.nothing() && b.nothing();
    return equal(a.get(), b.get());
  }

  static bool less_values(const OperandValue& a, const OperandValue& b) {
    if (a.nothing() || b.nothing()) return false;
    return less(a.get(), b.get());
  }

  static bool compare(Comparison op, const OperandValue& a, const OperandValue& b) {
    switch (op) {
      case Comparison::Equal:
        return equal_values(a, b);
      case Comparison::NotEqual:
        return !equal_values(a, b);
      case Comparison::Less:
        return less_values(a, b);
      case Comparison::LessOrEqual:
        // Equality is tried on its own, so `true <= true` holds although booleans have no order.
        return less_values(a, b) || equal_values(a, b);
      case Comparison::Greater:
        return less_values(b, a);
      case Comparison::GreaterOrEqual:
        return less_values(b, a) || equal_values(a, b);
    }
    return false;
  }

  // Held by reference: the document must outlive the evaluator and the node pointers it gives out.
  const json& root_;
};

}  // namespace
}  // namespace jsonpath

std::expected<JsonPath, std::string> JsonPath::compile(std::string_view text) {
  auto query = jsonpath::parse_query(text);
  if (!query) return std::unexpected(std::move(query.error()));
  // Copies of a JsonPath share this one immutable tree.
  return JsonPath(std::make_shared<const jsonpath::Query>(std::move(*query)));
}

JsonPath::NodeList JsonPath::evaluate(const nlohmann::json& root) const {
  NodeList nodes;
  // At the top level the root serves as the current node as well.
  jsonpath::Evaluator(root).query(*query_, root, nodes);
  return nodes;
}

const nlohmann::json* JsonPath::first(const nlohmann::json& root) const {
  // A singular query is answered by the direct walk; any other is evaluated in full before its
  // first node is taken.
  if (query_->singular) return jsonpath::Evaluator(root).singular(*query_, root);
  NodeList nodes = evaluate(root);
  return nodes.empty() ? nullptr : nodes.front();
}

}  // namespace kavo::util
