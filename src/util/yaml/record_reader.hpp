// Reads typed records from a YamlDocument by the rules every configuration
// record shares:
//   - alias nodes are followed;
//   - keys are matched byte for byte; unknown keys are skipped with their whole
//     value (and noted for a caller that asks); a field given twice is "duplicate field `x`";
//   - after the mapping, the first missing required field in declared order is
//     "missing field `x`";
//   - an empty plain scalar (`key:` and nothing) or an empty document reads as an
//     empty mapping (a record of defaults) or an empty list/map; the null forms
//     (empty, ~, null, Null, NULL; plain only) mean "absent" for optional members;
//   - integers and booleans are plain scalars typed by the one typing table
//     (yaml_scalar_typing.hpp), with range checks; texts take any scalar as
//     written ("42", "0.10", "~");
//   - nested mappings and sequences share a nesting budget of 128 levels;
//     entering the 129th fails with "recursion limit exceeded";
//   - every error carries the position of its node and the key path to it.
// Usage is documented with examples in the notes of this component and in
// config/project_reader.cpp, which reads project.yml with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/yaml/document.hpp"
#include "util/yaml/error.hpp"
#include "util/yaml/value.hpp"

namespace kavo::util {

using YamlStatus = std::expected<void, YamlError>;

// A non-owning reference to a callable, so that the reader's loops stay out of
// templates.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// How strictly a reader treats values, and how much of them its messages show.
struct YamlReadingRules {
  // Messages name a wrong value by its kind alone ("invalid type: string,
  // expected a boolean", "integer" without the number), for records whose
  // values may hold secrets filled in from the environment.
  bool name_kind_only = false;
  // Texts must be YAML strings: a plain 5, true or null is refused where a
  // text is expected instead of being taken as written.
  bool texts_must_be_strings = false;
  // A record member whose value is a null form counts as not given.
  bool null_is_absent = false;
};

// The rules of plugin entries (connectors, outputs).
inline constexpr YamlReadingRules kPluginEntryRules{true, true, true};

// One key of a record, in declaration order.
struct YamlField {
  std::string_view name;
  bool required = false;
};

class YamlRecordReader {
 public:
  static constexpr std::size_t kNestingBudget = 128;

  explicit YamlRecordReader(const YamlDocument& document,
                            std::size_t nesting_budget = kNestingBudget,
                            YamlReadingRules rules = {});

  const YamlDocument& document() const { return document_; }
  YamlNodeId root() const { return document_.root(); }
  // The node itself, aliases followed.
  const YamlNode& node(YamlNodeId id) const { return document_.node(document_.resolve(id)); }

  // ---- records -------------------------------------------------------------
  using FieldReader = FunctionRef<YamlStatus(std::size_t field_index, YamlNodeId value)>;

  // Reads a mapping (or an empty plain scalar, as an empty mapping) field by
  // field: `on_field` is called once for each known key with the field's index
  // in `fields` while the key is on the error path. `expecting` names the
  // record in type errors, e.g. "struct LlmConfig".
  [[nodiscard]] YamlStatus read_record(YamlNodeId node, std::string_view expecting,
                                       std::span<const YamlField> fields, FieldReader on_field);

  // From now on every key a record skips is added to `sink` with its path
  // ("policyy", "llm.modle", "steps[1].dependson"), so that a caller can warn
  // about it. Nothing is collected without a sink.
  void collect_unknown_keys(std::vector<std::string>* sink) { unknown_keys_ = sink; }
  // Notes `key`, of the mapping being read at the current path, as one that no
  // field takes: for mappings read key by key rather than by read_record.
  void note_unknown_key(std::string_view key);

  // ---- scalars -------------------------------------------------------------
  [[nodiscard]] YamlStatus read_text(YamlNodeId node, std::string& out);
  [[nodiscard]] YamlStatus read_bool(YamlNodeId node, bool& out);
  [[nodiscard]] YamlStatus read_u32(YamlNodeId node, std::uint32_t& out);
  [[nodiscard]] YamlStatus read_u64(YamlNodeId node, std::uint64_t& out);
  // The platform's size type; named "usize" in messages.
  [[nodiscard]] YamlStatus read_size(YamlNodeId node, std::size_t& out);
  [[nodiscard]] YamlStatus read_i64(YamlNodeId node, std::int64_t& out);

  // ---- collections ---------------------------------------------------------
  using ElementReader = FunctionRef<YamlStatus(YamlNodeId element)>;

  // A sequence (or the empty plain scalar, as an empty one); `on_element` is
  // called for each element with its index on the error path.
  [[nodiscard]] YamlStatus read_sequence(YamlNodeId node, ElementReader on_element);
  [[nodiscard]] YamlStatus read_text_list(YamlNodeId node, std::vector<std::string>& out);
  // Keys and values as texts; a repeated key keeps the later value.
  [[nodiscard]] YamlStatus read_text_map(YamlNodeId node, std::map<std::string, std::string>& out);

  template <typename T, typename ReadElement>
  [[nodiscard]] YamlStatus read_list(YamlNodeId node, std::vector<T>& out, ReadElement&& read) {
    out.clear();
    return read_sequence(node, [&](YamlNodeId element) -> YamlStatus {
      T value{};
      if (auto status = read(element, value); !status) return status;
      out.push_back(std::move(value));
      return {};
    });
  }

  // ---- generic values ------------------------------------------------------
  // Any node as a typed YamlValue: plain scalars through the typing table,
  // quoted and block scalars as text, tags kept; a mapping that repeats a key
  // fails with "duplicate entry with key ...".
  [[nodiscard]] YamlStatus read_value(YamlNodeId node, YamlValue& out);
  // Walks a value kept for later only to spend the nesting budget as reading it
  // now would; nothing is kept.
  [[nodiscard]] YamlStatus skip(YamlNodeId node);

  // ---- optional members ----------------------------------------------------
  // True for the null forms (plain empty, ~, null, Null, NULL, or !!null).
  bool is_null(YamlNodeId node) const { return is_yaml_null(node_of(node)); }
  // True for an empty plain scalar.
  bool is_empty(YamlNodeId node) const { return is_yaml_empty(node_of(node)); }
  // True for a YAML string: a quoted or block scalar, one under an explicit
  // string tag, or a plain one the typing table reads as no null, boolean or
  // number.
  bool is_string(YamlNodeId node) const;

  // The null forms give absent; anything else is read by `read(node, T&)`.
  template <typename T, typename Read>
  [[nodiscard]] YamlStatus read_optional(YamlNodeId node, std::optional<T>& out, Read&& read) {
    if (is_null(node)) {
      out.reset();
      return {};
    }
    T value{};
    if (auto status = read(node, value); !status) return status;
    out = std::move(value);
    return {};
  }
  [[nodiscard]] YamlStatus read_optional_text(YamlNodeId node, std::optional<std::string>& out);
  [[nodiscard]] YamlStatus read_optional_text_list(YamlNodeId node,
                                                   std::optional<std::vector<std::string>>& out);

  // ---- errors and paths ----------------------------------------------------
  // A message error at `node`, with the current key path.
  std::unexpected<YamlError> error_at(YamlNodeId node, std::string message) const;
  // "invalid type: <what the node is>, expected <expected>".
  std::unexpected<YamlError> invalid_type(YamlNodeId node, std::string_view expected) const;
  // How an error message names the node: "sequence", "map", "unit value",
  // "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"".
  std::string describe(YamlNodeId node) const;
  std::string current_path() const;

  // Pushes a key or index on the error path for the scope's lifetime.
  class PathScope {
   public:
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;
    ~PathScope() { reader_.path_.pop_back(); }

   private:
    friend class YamlRecordReader;
    explicit PathScope(YamlRecordReader& reader) : reader_(reader) {}
    YamlRecordReader& reader_;
  };
  [[nodiscard]] PathScope enter_key(std::string_view key);
  [[nodiscard]] PathScope enter_index(std::size_t index);

  // Uses one level of the nesting budget while the guard lives.
  class Level {
   public:
    Level(Level&& other) noexcept : reader_(std::exchange(other.reader_, nullptr)) {}
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    ~Level() {
      if (reader_) ++reader_->budget_;
    }

   private:
    friend class YamlRecordReader;
    explicit Level(YamlRecordReader* reader) : reader_(reader) {}
    YamlRecordReader* reader_;
  };
  // Fails with "recursion limit exceeded" at `node` when the budget is spent.
  [[nodiscard]] std::expected<Level, YamlError> use_level(YamlNodeId node);

 private:
  struct PathSegment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };

  const YamlNode& node_of(YamlNodeId id) const { return node(id); }
  template <typename T>
  YamlStatus read_unsigned(YamlNodeId node, T& out, std::string_view expected);
  YamlValue scalar_value(const YamlNode& node) const;

  std::unexpected<YamlError> invalid_integer(YamlNodeId node, std::string number,
                                             std::string_view expected) const;

  const YamlDocument& document_;
  std::size_t budget_;
  YamlReadingRules rules_;
  std::vector<PathSegment> path_;
  std::vector<std::string>* unknown_keys_ = nullptr;
};

// Parses one document and runs `read` on its root. A reading error inside the
// document wins over a fault found after it (a second document).
using DocumentReader = FunctionRef<YamlStatus(YamlRecordReader& reader, YamlNodeId root)>;
// With `unknown_keys`, the keys its records skipped are added there (see
// YamlRecordReader::collect_unknown_keys).
[[nodiscard]] YamlStatus read_yaml_document(std::string_view text, DocumentReader read,
                                            const YamlParseOptions& options = {},
                                            std::vector<std::string>* unknown_keys = nullptr);

}  // namespace kavo::util
