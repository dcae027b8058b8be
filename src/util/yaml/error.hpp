// The error of the YAML layer and of the record reader: a message, the position
// of the node (or parser event) where it arose, and the key path leading there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kavo::util {

// A position as libyaml reports it: line and column counted from 0, the column
// in characters (not bytes).
struct YamlMark {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const YamlMark&, const YamlMark&) = default;
};

// The text of an expansion that grew past its budget: aliases that stand for
// too much, and load-time placeholders that fill a text past its limit.
inline constexpr const char* kRepetitionLimitExceeded = "repetition limit exceeded";

class YamlError {
 public:
  // What went wrong; only some kinds carry a position (see `mark`).
  enum class Kind {
    Syntax,          // libyaml's scanner or parser refused the text
    Message,         // a reading rule failed at a node (types, fields, duplicates, ranges)
    RecursionLimit,  // the nesting budget ran out
    UnknownAnchor,   // an alias names no anchor defined before it
    AliasBudget,     // following aliases visited too many nodes
    MoreThanOneDocument,
    Io,
  };

  YamlError(Kind kind, std::string message, std::optional<YamlMark> mark = std::nullopt,
            std::string path = {}, std::string context = {})
      : kind_(kind),
        message_(std::move(message)),
        mark_(mark),
        path_(std::move(path)),
        context_(std::move(context)) {}

  Kind kind() const { return kind_; }
  // The bare message without path or position, e.g. "missing field `name`".
  const std::string& message() const { return message_; }
  const std::optional<YamlMark>& mark() const { return mark_; }
  // Key path from the document root, e.g. "mcp_servers[0].command"; empty at the root.
  const std::string& path() const { return path_; }
  // For syntax errors: what the parser was in the middle of, with its position.
  const std::string& context() const { return context_; }

  // The full text: "<path>: <message> at line L column C, <context>" (1-based
  // line and column; each part only when known). The alias budget's text stays
  // the fixed one; its position (the alias that crossed it) serves spans only.
  std::string to_string() const;

 private:
  Kind kind_;
  std::string message_;
  std::optional<YamlMark> mark_;
  std::string path_;
  std::string context_;
};

}  // namespace kavo::util
