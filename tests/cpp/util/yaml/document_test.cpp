/*
 * Parses YAML text into a YamlDocument and checks the node tree, the reported positions and the
 * parser's limits. Nodes are reached by id: tests start at root(), walk children() and look the
 * ids up with node(), while resolve() leads from an alias to its anchored node. Errors that
 * prevent a usable tree come back from parse() itself, whereas a second document leaves the first
 * readable and is reported through trailing_error(). Marks hold a zero-based line and column.
 */
#include "util/yaml/document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavo::util {
namespace {

YamlDocument parse_ok(std::string_view text) {
  auto doc = YamlDocument::parse(text);
  // The streamed part is evaluated only when the check fails, so error() is not called on a
  // successful parse.
  EXPECT_TRUE(doc) << doc.error().to_string();
  return doc ? std::move(*doc) : YamlDocument();
}

// Value of `key` in the root mapping.
YamlNodeId value_of(const YamlDocument& doc, std::string_view key) {
  // A mapping's children alternate key, value, key, value, hence the step of two and the value at
  // i + 1.
  auto kids = doc.children(doc.root());
  for (std::size_t i = 0; i + 1 < kids.size(); i += 2)
    if (doc.node(kids[i]).text == key) return kids[i + 1];
  ADD_FAILURE() << "no key " << key;
  // Id 0 merely lets the caller continue; the failure is already recorded.
  return 0;
}

TEST(YamlDocument, KeepsKindStyleTagAndPosition) {
  YamlDocument doc = parse_ok(
      "plain: a b\n"
      "single: 'x'\n"
      "double: \"y\\n\"\n"
      "literal: |\n  l\n"
      "folded: >\n  f\n"
      "tagged: !env NAME\n"
      "core: !!str 5\n"
      "seq: [1, 2]\n"
      "map: {k: v}\n");
  struct Expect {
    const char* key;
    YamlNodeKind kind;
    YamlScalarStyle style;
    const char* text;
    const char* tag;
    YamlMark mark;
  };
  const Expect expected[] = {
      {"plain", YamlNodeKind::Scalar, YamlScalarStyle::Plain, "a b", "", {0, 7}},
      {"single", YamlNodeKind::Scalar, YamlScalarStyle::SingleQuoted, "x", "", {1, 8}},
      {"double", YamlNodeKind::Scalar, YamlScalarStyle::DoubleQuoted, "y\n", "", {2, 8}},
      {"literal", YamlNodeKind::Scalar, YamlScalarStyle::Literal, "l\n", "", {3, 9}},
      {"folded", YamlNodeKind::Scalar, YamlScalarStyle::Folded, "f\n", "", {5, 8}},
      {"tagged", YamlNodeKind::Scalar, YamlScalarStyle::Plain, "NAME", "!env", {7, 8}},
      {"core", YamlNodeKind::Scalar, YamlScalarStyle::Plain, "5", "tag:yaml.org,2002:str", {8, 6}},
      {"seq", YamlNodeKind::Sequence, YamlScalarStyle::Plain, "", "", {9, 5}},
      {"map", YamlNodeKind::Mapping, YamlScalarStyle::Plain, "", "", {10, 5}},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.key);
    const YamlNode& n = doc.node(value_of(doc, e.key));
    EXPECT_EQ(n.kind, e.kind);
    EXPECT_EQ(n.style, e.style);
    EXPECT_EQ(n.text, e.text);
    EXPECT_EQ(n.tag, e.tag);
    EXPECT_EQ(n.mark, e.mark);
  }
  EXPECT_EQ(doc.children(value_of(doc, "seq")).size(), 2u);
}

TEST(YamlDocument, ColumnsCountCharactersNotBytes) {
  YamlDocument doc = parse_ok("{ééé: 1, k: v}");
  // Each "é" takes two bytes in UTF-8, so a byte count would put the value at 15 instead of 12.
  EXPECT_EQ(doc.node(value_of(doc, "k")).mark, (YamlMark{0, 12}));
}

TEST(YamlDocument, EmptyTextIsOneEmptyDocument) {
  for (const char* text : {"", "# only a comment\n\n", "---\n"}) {
    SCOPED_TRACE(text);
    YamlDocument doc = parse_ok(text);
    // Even a text without content has a root node, so callers can inspect root() without a special
    // case.
    EXPECT_TRUE(is_yaml_empty(doc.node(doc.root())));
    EXPECT_FALSE(doc.trailing_error());
  }
}

TEST(YamlDocument, SecondDocumentIsATrailingError) {
  YamlDocument doc = parse_ok("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(doc.trailing_error());
  EXPECT_EQ(doc.trailing_error()->kind(), YamlError::Kind::MoreThanOneDocument);
  EXPECT_FALSE(doc.trailing_error()->mark());
}

// A separator starts a second document only when content follows it.
TEST(YamlDocument, FinalSeparatorWithoutContent) {
  struct Case {
    const char* text;
    bool second_document;
  };
  // Blank lines and comments after the separator are no content. An explicit null, an empty quoted
  // string, a bare tag or another separator is, even though the value it gives is empty.
  const Case cases[] = {
      {"a: 1\n---\n", false},           {"a: 1\n---\n\n# nothing more\n  \n", false},
      {"a: 1\n--- # comment\n", false}, {"a: 1\n---\n~\n", true},
      {"a: 1\n--- ''\n", true},         {"a: 1\n--- !!str\n", true},
      {"a: 1\n---\n---\n", true},       {"a: 1\n---\nb: 2\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    YamlDocument doc = parse_ok(c.text);
    EXPECT_EQ(doc.trailing_error().has_value(), c.second_document);
    EXPECT_EQ(doc.node(value_of(doc, "a")).text, "1");
  }
}

TEST(YamlDocument, AliasesShareTheAnchoredNode) {
  YamlDocument doc = parse_ok("a: &x {k: v}\nb: *x\n");
  YamlNodeId b = value_of(doc, "b");
  // The alias keeps a node and mark of its own; resolve() then gives the same id as the anchored
  // value, not a copy.
  EXPECT_EQ(doc.node(b).kind, YamlNodeKind::Alias);
  EXPECT_EQ(doc.node(b).mark, (YamlMark{1, 3}));
  EXPECT_EQ(doc.resolve(b), value_of(doc, "a"));
}

TEST(YamlDocument, AliasErrors) {
  struct Case {
    const char* text;
    YamlError::Kind kind;
    std::optional<YamlMark> mark;
  };
  const Case cases[] = {
      {"a: *missing\n", YamlError::Kind::UnknownAnchor, YamlMark{0, 3}},
      // An alias inside its own anchored node would make the tree cyclic.
      {"a: &x [1, *x]\n", YamlError::Kind::UnknownAnchor, YamlMark{0, 10}},
      {"a: [b\n", YamlError::Kind::Syntax, YamlMark{1, 0}},
      // Invalid UTF-8 is found by libyaml's reader, which reports a byte offset.
      {"a: 1\r\nb: \xc3\xa9\xff\n", YamlError::Kind::Syntax, YamlMark{1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = YamlDocument::parse(c.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind(), c.kind);
    EXPECT_EQ(doc.error().mark(), c.mark);
  }
}

TEST(YamlDocument, ExpansionIsCappedButModestReuseIsFine) {
  // Each level refers nine times to the one before: 9^9 nodes if expanded.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 9; ++level) {
    std::string prev = "*a" + std::to_string(level - 1);
    bomb += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ", " : "") + prev;
    bomb += "]\n";
  }
  auto doc = YamlDocument::parse(bomb);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind(), YamlError::Kind::AliasBudget);

  // The same shape three levels deep stays well inside the cap.
  std::string modest = bomb.substr(0, bomb.find("a4:"));
  EXPECT_TRUE(YamlDocument::parse(modest));
}

TEST(YamlDocument, AliasedTextIsCappedByBytes) {
  // 100 aliases of a 1 MiB scalar would make readers copy 100 MiB.
  std::string text = "big: &big " + std::string(1 << 20, 'x') + "\ncopies: [";
  for (int i = 0; i < 100; ++i) text += i ? ", *big" : "*big";
  text += "]\n";
  auto doc = YamlDocument::parse(text);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind(), YamlError::Kind::AliasBudget);
  // 64 copies fill the 64 MiB budget; the error points at the 65th alias,
  // and its text stays the fixed one.
  const std::string copies = text.substr(text.find("copies"));
  std::size_t column = 0;
  // Each search starts one past the previous hit, so 65 rounds end on the 65th star. The first is
  // at column 9 and each entry "*big, " adds 6, giving 9 + 64 * 6 = 393.
  for (int i = 0; i < 65; ++i) column = copies.find('*', column + 1);
  EXPECT_EQ(doc.error().mark(), (YamlMark{1, column}));
  EXPECT_EQ(doc.error().to_string(), "repetition limit exceeded");
  YamlParseOptions generous;
  // 200 MiB exceeds the 100 MiB the aliases stand for, so the same text now parses.
  generous.max_alias_bytes = 200ull << 20;
  EXPECT_TRUE(YamlDocument::parse(text, generous));
}

TEST(YamlDocument, DeepNestingIsBounded) {
  constexpr int kDepth = 1024;
  std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  YamlDocument doc = parse_ok(text);
  // The innermost "[]" is an empty sequence, so there is one node per bracket pair and no scalar.
  EXPECT_EQ(doc.node_count(), static_cast<std::size_t>(kDepth));
  YamlNodeId id = doc.root();
  int depth = 1;
  while (!doc.children(id).empty()) {
    id = doc.children(id)[0];
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);

  // One level more is refused at once, however deep the text goes on.
  std::string deeper = std::string(200000, '[') + std::string(200000, ']');
  auto refused = YamlDocument::parse(deeper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), YamlError::Kind::RecursionLimit);
  // Column 1024, counted from zero, is the 1025th bracket: the error belongs to the first level
  // over the limit, not to the end of the text.
  EXPECT_EQ(refused.error().mark(), (YamlMark{0, kDepth}));
}

}  // namespace
}  // namespace kavo::util
