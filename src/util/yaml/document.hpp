// One YAML document composed from libyaml's events into a flat node tree.
//
// Composition is iterative (no recursion however deep the text nests). Every
// node keeps its kind, raw text, scalar style, tag and libyaml's 0-based line
// and column (the column counted in characters). An alias is a node of its own
// that points at the anchored node, so aliased content is shared, never copied;
// the nodes reachable through aliases are counted against a cap so a small text
// cannot stand for an exponentially large tree. Text with more than one document
// is refused; an empty text (or comments only) is one empty document whose root
// is an empty plain scalar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/yaml/error.hpp"

namespace kavo::util {

using YamlNodeId = std::uint32_t;

class YamlValue;

enum class YamlNodeKind : std::uint8_t { Scalar, Sequence, Mapping, Alias };

// For collections and aliases the style is always Plain.
enum class YamlScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct YamlNode {
  YamlNodeKind kind = YamlNodeKind::Scalar;
  YamlScalarStyle style = YamlScalarStyle::Plain;
  YamlMark mark;
  // Scalar: its value as written (quotes and escapes resolved, no typing).
  // Alias: the anchor name.
  std::string text;
  // The tag as libyaml resolved it ("!!str" arrives as "tag:yaml.org,2002:str");
  // empty when the node has none.
  std::string tag;
  // Collections: a range of the document's child list (a mapping's children
  // alternate key, value). Alias: `first_child` is the anchored node.
  std::uint32_t first_child = 0;
  std::uint32_t child_count = 0;
};

// The most text that aliases may stand for; load-time placeholders get the same.
inline constexpr std::uint64_t kAliasBudgetBytes = 64ull << 20;

struct YamlParseOptions {
  // Most nodes that may be reached through aliases, counting every node each
  // alias stands for (aliases within aliased content multiply).
  std::uint64_t max_alias_expansion = 1'000'000;
  // Most scalar bytes that may be reached through aliases, counted the same
  // way: readers copy aliased text, so a long scalar repeated through many
  // aliases must not turn a small file into gigabytes.
  std::uint64_t max_alias_bytes = kAliasBudgetBytes;
  // Deepest nesting of collections composed. Records never read past 128
  // levels, so this only bounds the work on absurd input: libyaml's scanner
  // spends time proportional to the flow depth on every token.
  std::size_t max_depth = 1024;
};

class YamlDocument {
 public:
  [[nodiscard]] static std::expected<YamlDocument, YamlError> parse(
      std::string_view text, const YamlParseOptions& options = {});

  // A document standing for a value read earlier, so that a record reader can
  // read it again: texts become double-quoted scalars (never typed), other
  // scalars plain ones in their canonical spelling, tags are kept. Nodes carry
  // no position.
  static YamlDocument from_value(const YamlValue& value);

  YamlNodeId root() const { return root_; }
  const YamlNode& node(YamlNodeId id) const { return nodes_[id]; }
  // Follows an alias to its anchored node; any other node is returned as is.
  YamlNodeId resolve(YamlNodeId id) const {
    const YamlNode& n = nodes_[id];
    return n.kind == YamlNodeKind::Alias ? n.first_child : id;
  }
  // The children of a collection (empty for scalars and aliases).
  std::span<const YamlNodeId> children(YamlNodeId id) const {
    const YamlNode& n = nodes_[id];
    if (n.kind != YamlNodeKind::Sequence && n.kind != YamlNodeKind::Mapping) return {};
    return std::span<const YamlNodeId>(children_).subspan(n.first_child, n.child_count);
  }
  std::size_t node_count() const { return nodes_.size(); }

  // A fault met after the first document was complete (a second document, or a
  // syntax error beyond the first): readers report their own errors within the
  // document first and this one when the document read cleanly.
  const std::optional<YamlError>& trailing_error() const { return trailing_error_; }

 private:
  friend class YamlComposer;
  std::vector<YamlNode> nodes_;
  std::vector<YamlNodeId> children_;
  YamlNodeId root_ = 0;
  std::optional<YamlError> trailing_error_;
};

// True for the scalar forms that stand for null: a plain scalar that is empty,
// "~", "null", "Null" or "NULL" (a quoted "null" is text).
bool is_yaml_null(const YamlNode& node);

// True for a plain scalar with no text (`key:` followed by nothing).
inline bool is_yaml_empty(const YamlNode& node) {
  return node.kind == YamlNodeKind::Scalar && node.style == YamlScalarStyle::Plain &&
         node.text.empty();
}

}  // namespace kavo::util
