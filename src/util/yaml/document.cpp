/*
 * Builds a flat node tree from libyaml's pull events. YamlDocument::parse runs one YamlComposer,
 * whose compose loop takes events from Parser and passes those for scalars, aliases and
 * collections to on_node_event. Open collections sit on the open_ stack while the ids of their
 * finished children wait in pending_; an end event moves those ids into the document's child list.
 * Sizes are summed bottom-up alongside, so an alias can be charged for everything it stands for
 * before its node is made. Failures up to the end of the root node fail the parse, later ones are
 * stored as the trailing error.
 */
#include "util/yaml/document.hpp"

#include <yaml.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace kavo::util {

namespace {

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

// Owns the libyaml parser state. Copying is deleted because two copies would both delete the same
// libyaml buffers.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    // libyaml keeps the pointer without copying the bytes, so the text must outlive this object;
    // text_ relies on the same lifetime.
    if (ok_)
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool initialized() const { return ok_; }
  bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }

  YamlError error() const {
    std::string message = parser_.problem ? parser_.problem : "unknown YAML error";
    if (parser_.error == YAML_READER_ERROR) {
      // The reader reports a byte offset rather than a line and column.
      return YamlError(YamlError::Kind::Syntax, std::move(message),
                       mark_of_offset(parser_.problem_offset));
    }
    YamlMark mark{parser_.problem_mark.line, parser_.problem_mark.column};
    std::string context;
    if (parser_.context) {
      context = parser_.context;
      // libyaml marks are 0-based; the context is prose for people and gets 1 added, while the
      // mark itself stays 0-based.
      context += " at line " + std::to_string(parser_.context_mark.line + 1) + " column " +
                 std::to_string(parser_.context_mark.column + 1);
    }
    return YamlError(YamlError::Kind::Syntax, std::move(message), mark, {}, std::move(context));
  }

 private:
  // Line and column (in characters) of a byte offset, counted the way the
  // scanner counts them: every byte that does not continue a UTF-8 sequence
  // starts a character, and "\r\n", "\r" and "\n" each end a line.
  YamlMark mark_of_offset(std::size_t offset) const {
    YamlMark mark;
    offset = std::min(offset, text_.size());
    for (std::size_t i = 0; i < offset; ++i) {
      unsigned char c = static_cast<unsigned char>(text_[i]);
      bool crlf = c == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n';
      if (c == '\n' || (c == '\r' && !crlf)) {
        ++mark.line;
        mark.column = 0;
      } else if ((c & 0xC0) != 0x80 && !crlf) {
        ++mark.column;
      }
    }
    return mark;
  }

  std::string_view text_;
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// Owns one event so that every exit path deletes it.
class Event {
 public:
  Event() = default;
  ~Event() { reset(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t& get() { return event_; }
  // Must run before the same event is filled again, or the buffers of the previous one leak.
  // Calling it on an unfilled event does nothing.
  void reset() {
    if (filled_) yaml_event_delete(&event_);
    filled_ = false;
  }
  void mark_filled() { filled_ = true; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

YamlScalarStyle style_of(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return YamlScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return YamlScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return YamlScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return YamlScalarStyle::Folded;
    default:
      return YamlScalarStyle::Plain;
  }
}

// The view points into memory owned by the event and dies with it, so anything kept longer has to
// be copied. A missing tag or anchor becomes an empty view.
std::string_view c_text(const yaml_char_t* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing against max - b avoids the overflow that computing a + b first would cause.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

class YamlComposer {
 public:
  YamlComposer(std::string_view text, const YamlParseOptions& options)
      : parser_(text), options_(options) {}

  std::expected<YamlDocument, YamlError> compose() {
    if (!parser_.initialized())
      return std::unexpected(YamlError(YamlError::Kind::Io, "cannot initialise the YAML parser"));
    Event event;
    bool root_done = false;
    bool document_seen = false;
    for (;;) {
      event.reset();
      if (!parser_.next(event.get())) {
        // With the root complete the document is usable, so the error is kept beside it instead of
        // replacing it.
        if (root_done) {
          doc_.trailing_error_ = parser_.error();
          break;
        }
        return std::unexpected(parser_.error());
      }
      event.mark_filled();
      yaml_event_t& e = event.get();
      if (e.type == YAML_STREAM_END_EVENT) break;
      if (e.type == YAML_DOCUMENT_START_EVENT) {
        if (document_seen) {
          // The check consumes events from the parser, so the loop has to end whichever way it
          // turns out.
          if (only_an_empty_document_follows()) break;
          doc_.trailing_error_ = YamlError(
              YamlError::Kind::MoreThanOneDocument,
              "deserializing from YAML containing more than one document is not supported");
          break;
        }
        document_seen = true;
        continue;
      }
      if (e.type == YAML_STREAM_START_EVENT || e.type == YAML_DOCUMENT_END_EVENT) continue;
      if (auto status = on_node_event(e); !status)
        return std::unexpected(std::move(status.error()));
      // True once a node exists and no collection is open. After "[1, 2" the sequence is still
      // open, so a syntax error there fails the whole parse.
      root_done = document_seen && open_.empty() && !doc_.nodes_.empty();
    }
    if (doc_.nodes_.empty()) {
      // An empty stream is one empty document.
      doc_.nodes_.push_back(YamlNode{});
      doc_.root_ = 0;
    }
    // Moves the result out of the composer, which therefore can compose only once.
    return std::move(doc_);
  }

 private:
  // After a second "---": true when the rest of the stream holds nothing but
  // blanks and comments, which libyaml reports as one document holding an
  // untagged empty plain scalar. Such a final separator starts no document.
  bool only_an_empty_document_follows() {
    Event event;
    const auto next_is = [&](yaml_event_type_t type) {
      event.reset();
      if (!parser_.next(event.get())) return false;
      event.mark_filled();
      return event.get().type == type;
    };
    // A parser failure also yields false, so broken text after the second separator is reported as
    // a second document.
    if (!next_is(YAML_SCALAR_EVENT)) return false;
    const auto& scalar = event.get().data.scalar;
    const bool empty = scalar.length == 0 && scalar.style == YAML_PLAIN_SCALAR_STYLE &&
                       scalar.tag == nullptr && scalar.anchor == nullptr;
    return empty && next_is(YAML_DOCUMENT_END_EVENT) && next_is(YAML_STREAM_END_EVENT);
  }

  // What a node stands for once every alias in it is expanded.
  struct Expansion {
    std::uint64_t nodes = 1;
    std::uint64_t bytes = 0;
    void add(const Expansion& other) {
      // Sums stick at the maximum; a wrapped sum could fall back under the alias limits.
      nodes = saturating_add(nodes, other.nodes);
      bytes = saturating_add(bytes, other.bytes);
    }
  };

  struct Open {
    YamlNodeId id;
    // Size of pending_ when the collection opened; the ids from this index on are its direct
    // children.
    std::size_t pending_start;
    std::string anchor;
    Expansion expanded;
  };

  std::expected<void, YamlError> on_node_event(const yaml_event_t& e) {
    YamlMark mark{e.start_mark.line, e.start_mark.column};
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        YamlNodeId id = add_node(YamlNodeKind::Scalar, mark, c_text(e.data.scalar.tag));
        YamlNode& n = doc_.nodes_[id];
        n.style = style_of(e.data.scalar.style);
        // Uses the explicit length because an escape such as "\0" can put a zero byte inside the
        // value.
        n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        Expansion size{1, n.text.size()};
        define_anchor(c_text(e.data.scalar.anchor), id, size);
        attach(id, size);
        return {};
      }
      case YAML_ALIAS_EVENT: {
        std::string_view name = c_text(e.data.alias.anchor);
        auto it = anchors_.find(std::string(name));
        if (it == anchors_.end())
          return std::unexpected(YamlError(YamlError::Kind::UnknownAnchor, "unknown anchor", mark));
        auto [target, size] = it->second;
        // Charged on each use with the full expanded size. With &a [x, y] worth 3 nodes and 2
        // bytes, &b [*a, *a] charges 6 nodes and is itself worth 7, so a later *b brings the total
        // to 13. Reaching a limit exactly is still allowed.
        alias_visits_.add(size);
        if (alias_visits_.nodes > options_.max_alias_expansion ||
            alias_visits_.bytes > options_.max_alias_bytes)
          return std::unexpected(
              YamlError(YamlError::Kind::AliasBudget, kRepetitionLimitExceeded, mark));
        YamlNodeId id = add_node(YamlNodeKind::Alias, mark, {});
        doc_.nodes_[id].text = name;
        // The target is never an alias itself, since only scalars and collections define anchors;
        // one step of resolve is enough.
        doc_.nodes_[id].first_child = target;
        attach(id, size);
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool is_map = e.type == YAML_MAPPING_START_EVENT;
        YamlNodeId id =
            add_node(is_map ? YamlNodeKind::Mapping : YamlNodeKind::Sequence, mark,
                     c_text(is_map ? e.data.mapping_start.tag : e.data.sequence_start.tag));
        // Anchors count as defined once their node is complete: an alias inside
        // its own anchored node would make the tree cyclic, so it is unknown there.
        if (open_.size() >= options_.max_depth) {
          return std::unexpected(
              YamlError(YamlError::Kind::RecursionLimit, "recursion limit exceeded", mark));
        }
        std::string_view anchor =
            c_text(is_map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor);
        // The anchor name is copied because this event is deleted long before the matching end
        // event arrives.
        open_.push_back(Open{id, pending_.size(), std::string(anchor), Expansion{}});
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Open top = std::move(open_.back());
        // Popped before attach runs, so that the finished collection goes to its parent and not to
        // itself.
        open_.pop_back();
        YamlNode& n = doc_.nodes_[top.id];
        n.first_child = static_cast<std::uint32_t>(doc_.children_.size());
        n.child_count = static_cast<std::uint32_t>(pending_.size() - top.pending_start);
        // Inner collections finish first, which keeps each child range contiguous. For [1, [2, 3]]
        // with ids 0 to 4 in order of appearance, the inner sequence writes 3, 4 at index 0, then
        // the outer one writes 1, 2 at index 2.
        doc_.children_.insert(doc_.children_.end(), pending_.begin() + top.pending_start,
                              pending_.end());
        pending_.resize(top.pending_start);
        define_anchor(top.anchor, top.id, top.expanded);
        attach(top.id, top.expanded);
        return {};
      }
      default:
        return {};
    }
  }

  YamlNodeId add_node(YamlNodeKind kind, YamlMark mark, std::string_view tag) {
    YamlNodeId id = static_cast<YamlNodeId>(doc_.nodes_.size());
    YamlNode& n = doc_.nodes_.emplace_back();
    n.kind = kind;
    n.mark = mark;
    n.tag = tag;
    return id;
  }

  // Hands a finished node to the collection being built, or makes it the root.
  void attach(YamlNodeId id, const Expansion& expanded) {
    if (open_.empty()) {
      doc_.root_ = id;
      return;
    }
    pending_.push_back(id);
    open_.back().expanded.add(expanded);
  }

  void define_anchor(std::string_view name, YamlNodeId id, const Expansion& expanded) {
    if (name.empty()) return;
    // A reused anchor name replaces the earlier entry; aliases already composed hold a node id and
    // keep their old target.
    anchors_.insert_or_assign(std::string(name), std::pair{id, expanded});
  }

  Parser parser_;
  YamlParseOptions options_;
  YamlDocument doc_;
  std::vector<Open> open_;
  std::vector<YamlNodeId> pending_;
  std::unordered_map<std::string, std::pair<YamlNodeId, Expansion>> anchors_;
  // Starts at zero nodes, unlike the default of one, because no alias has been followed yet.
  Expansion alias_visits_{0, 0};
};

std::expected<YamlDocument, YamlError> YamlDocument::parse(std::string_view text,
                                                           const YamlParseOptions& options) {
  YamlComposer composer(text, options);
  return composer.compose();
}

bool is_yaml_null(const YamlNode& node) {
  if (node.kind != YamlNodeKind::Scalar) return false;
  // An explicit null tag decides alone, whatever the text or quoting. Any other tag rules null
  // out, so an empty scalar tagged as a string is not null.
  if (node.tag == kNullTag) return true;
  if (node.style != YamlScalarStyle::Plain || !node.tag.empty()) return false;
  const std::string& t = node.text;
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

}  // namespace kavo::util
