/*
 * Turns nodes of a parsed YAML document into records, texts, numbers, lists, maps or generic
 * values, and returns failures as errors. The readers follow aliases, check the node's kind and,
 * for booleans and numbers, take the typed value from scalar_type. Collections use up a nesting
 * level before their children are visited, and path scopes hold the key or index being read.
 * Destructors undo both, so an early return leaves the shared budget and path as they were. An
 * error copies the path when it is made, so it must be built while the scope is still open.
 */
#include "util/yaml/record_reader.hpp"

#include <limits>
#include <unordered_set>

#include "util/yaml/scalar_typing.hpp"

namespace kavo::util {

namespace {

// Must equal the prefix that document_from_value.cpp puts back for !!, or core tags would not
// survive the way from value to document and back.
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool is_collection(const YamlNode& n) {
  return n.kind == YamlNodeKind::Sequence || n.kind == YamlNodeKind::Mapping;
}

// Tags as a person writes them: "tag:yaml.org,2002:x" back to "!!x".
std::string display_tag(std::string_view tag) {
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
  return std::string(tag);
}

// Escapes line breaks, tabs, quotes and backslashes so that a text of several lines does not split
// the message; other bytes, UTF-8 included, pass unchanged.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// A scalar goes through the typing table when it is plain and untagged (or
// carries a core tag that the table's answer agrees with).
YamlScalarType scalar_type(const YamlNode& n) {
  // The default result stands for text, so a quoted "5" is never a number, whatever its tag.
  if (n.style != YamlScalarStyle::Plain) return YamlScalarType{};
  if (n.tag.empty()) return type_plain_scalar(n.text);
  if (!n.tag.starts_with(kCoreTagPrefix)) return YamlScalarType{};
  // The tag has to agree with the table. A plain 5 under !!int is typed as an integer, but abc
  // under !!int falls through to text, and scalar_value then keeps the tag on it.
  std::string_view core = std::string_view(n.tag).substr(kCoreTagPrefix.size());
  YamlScalarType typed = type_plain_scalar(n.text);
  using Kind = YamlScalarType::Kind;
  if (core == "null" && typed.kind == Kind::Null) return typed;
  if (core == "bool" && typed.kind == Kind::Bool) return typed;
  if (core == "int" && (typed.kind == Kind::Int || typed.kind == Kind::UInt)) return typed;
  if (core == "float" && typed.kind == Kind::Float) return typed;
  // The table types 3 as an integer, so under !!float it is converted to 3.0 here; integers beyond
  // 2^53 may be rounded.
  if (core == "float" && typed.kind == Kind::Int) {
    typed.kind = Kind::Float;
    typed.floating = static_cast<double>(typed.integer);
    return typed;
  }
  return YamlScalarType{};
}

// A key identity for duplicate detection in generic mappings: equal typed keys
// (collections and tags included) give equal texts, so one hash set finds
// repeats in linear time however the keys are shaped.
void append_key_identity(std::string& out, const YamlValue& key) {
  // Each kind starts with its own mark, so the keys 1, "1" and true give i1, s1:1 and b1 and can
  // stand in one mapping.
  switch (key.kind()) {
    case YamlValue::Kind::Null:
      out += 'n';
      return;
    case YamlValue::Kind::Bool:
      out += *key.as_bool() ? "b1" : "b0";
      return;
    case YamlValue::Kind::Int:
      out += 'i';
      out += std::to_string(*key.as_int());
      return;
    case YamlValue::Kind::UInt:
      // Shares the letter of the signed kind, so that one number has one identity whichever
      // integer kind holds it.
      out += 'i';
      out += std::to_string(*key.as_uint());
      return;
    case YamlValue::Kind::Float:
      out += 'f';
      out += format_yaml_float(*key.as_float());
      return;
    case YamlValue::Kind::String:
      out += 's';
      // The length shows where the text ends. Without it the sequences ["a", "b"] and ["asb"]
      // would both give [sasb]; with it they give [s1:as1:b] and [s3:asb].
      out += std::to_string(key.as_string()->size());
      out += ':';
      out += *key.as_string();
      return;
    case YamlValue::Kind::Sequence:
      out += '[';
      for (const YamlValue& item : *key.as_sequence()) append_key_identity(out, item);
      out += ']';
      return;
    case YamlValue::Kind::Mapping:
      out += '{';
      for (const YamlMapEntry& entry : *key.as_mapping()) {
        append_key_identity(out, entry.key);
        append_key_identity(out, entry.value);
      }
      out += '}';
      return;
    case YamlValue::Kind::Tagged: {
      const YamlTagged* tagged = key.as_tagged();
      out += 't';
      out += std::to_string(tagged->tag.size());
      out += ':';
      out += tagged->tag;
      append_key_identity(out, tagged->value);
      return;
    }
  }
}

// Names a repeated key in the duplicate message. Strings are quoted and numbers are not, so the
// key "1" can be told from the key 1; sequences and mappings are shown as JSON.
std::string describe_key(const YamlValue& key) {
  const YamlValue& k = key.untagged();
  if (const std::string* s = k.as_string()) return quote_text(*s);
  if (k.is_sequence() || k.is_mapping()) return yaml_to_json(k).dump();
  if (k.is_null()) return "null";
  if (const bool* b = k.as_bool()) return *b ? "true" : "false";
  if (const std::int64_t* i = k.as_int()) return std::to_string(*i);
  if (const std::uint64_t* u = k.as_uint()) return std::to_string(*u);
  if (const double* d = k.as_float()) return format_yaml_float(*d);
  return "?";
}

}  // namespace

// The document is held by reference and must outlive the reader. The budget is the reader's own
// count of levels still free.
YamlRecordReader::YamlRecordReader(const YamlDocument& document, std::size_t nesting_budget,
                                   YamlReadingRules rules)
    : document_(document), budget_(nesting_budget), rules_(rules) {}

bool YamlRecordReader::is_string(YamlNodeId node) const {
  const YamlNode& n = node_of(node);
  // Comes before the tag test, so that a sequence or mapping tagged ! does not pass as a string.
  if (n.kind != YamlNodeKind::Scalar) return false;
  // An explicit string tag (`!!str 1`, or the non-specific `! 1`) makes text of
  // any scalar, as it does for generic values.
  if (n.tag == "tag:yaml.org,2002:str" || n.tag == "!") return true;
  if (n.style != YamlScalarStyle::Plain) return true;
  // Other tags are ignored here, unlike in scalar_type: a plain 5 under !x is no string by this
  // test, though scalar_type treats it as text.
  return type_plain_scalar(n.text).kind == YamlScalarType::Kind::String;
}

// ---- errors and paths --------------------------------------------------------

std::string YamlRecordReader::current_path() const {
  std::string out;
  for (const PathSegment& segment : path_) {
    if (segment.is_index) {
      out += '[';
      out += std::to_string(segment.index);
      out += ']';
      continue;
    }
    // A dot goes before a key unless the path is still empty, so name in the first element of a
    // root sequence gives [0].name. Dots inside a key are not escaped.
    if (!out.empty()) out += '.';
    out += segment.key;
  }
  return out;
}

// The mark is that of the id as given, without following aliases. A caller that passes a resolved
// id therefore points at the anchored node, and one that passes the alias id points at the place
// of use.
std::unexpected<YamlError> YamlRecordReader::error_at(YamlNodeId node, std::string message) const {
  return std::unexpected(YamlError(YamlError::Kind::Message, std::move(message),
                                   document_.node(node).mark, current_path()));
}

std::string YamlRecordReader::describe(YamlNodeId id) const {
  const YamlNode& n = node_of(id);
  if (n.kind == YamlNodeKind::Sequence) return "sequence";
  if (n.kind == YamlNodeKind::Mapping) return "map";
  // Uses the same typing as the boolean and number readers, so the message shows why they refused:
  // a quoted "5" is called a string, a plain 5 an integer.
  YamlScalarType t = scalar_type(n);
  // This switch must return before the value is put into the text below, since records under this
  // rule may hold secrets. The text abc is then named just string.
  if (rules_.name_kind_only) {
    switch (t.kind) {
      case YamlScalarType::Kind::Null:
        return "unit value";
      case YamlScalarType::Kind::Bool:
        return "boolean";
      case YamlScalarType::Kind::Int:
      case YamlScalarType::Kind::UInt:
        return "integer";
      case YamlScalarType::Kind::Float:
        return "floating point";
      case YamlScalarType::Kind::String:
        return "string";
    }
  }
  switch (t.kind) {
    case YamlScalarType::Kind::Null:
      return "unit value";
    case YamlScalarType::Kind::Bool:
      return t.boolean ? "boolean `true`" : "boolean `false`";
    case YamlScalarType::Kind::Int:
      return "integer `" + std::to_string(t.integer) + "`";
    case YamlScalarType::Kind::UInt:
      return "integer `" + std::to_string(t.unsigned_) + "`";
    case YamlScalarType::Kind::Float:
      return "floating point `" + format_yaml_float(t.floating) + "`";
    case YamlScalarType::Kind::String:
      break;
  }
  return "string " + quote_text(n.text);
}

std::unexpected<YamlError> YamlRecordReader::invalid_type(YamlNodeId node,
                                                          std::string_view expected) const {
  return error_at(node, "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

// For a number of the right kind but outside the range, hence "invalid value" and not "invalid
// type". The number comes as text because callers hold it signed or unsigned.
std::unexpected<YamlError> YamlRecordReader::invalid_integer(YamlNodeId node, std::string number,
                                                             std::string_view expected) const {
  std::string shown = rules_.name_kind_only ? "integer" : "integer `" + number + "`";
  return error_at(node, "invalid value: " + shown + ", expected " + std::string(expected));
}

YamlRecordReader::PathScope YamlRecordReader::enter_key(std::string_view key) {
  // The segment only views the key, so the key's characters must stay alive and unchanged until
  // the scope ends.
  path_.push_back(PathSegment{key, 0, false});
  return PathScope(*this);
}

YamlRecordReader::PathScope YamlRecordReader::enter_index(std::size_t index) {
  path_.push_back(PathSegment{{}, index, true});
  return PathScope(*this);
}

// Counts depth, not the total of collections, because the guard gives its level back when it dies.
// With a budget of 2, [[1], [2]] can be read, while [[[1]]] fails at the innermost sequence.
std::expected<YamlRecordReader::Level, YamlError> YamlRecordReader::use_level(YamlNodeId node) {
  if (budget_ == 0) {
    return std::unexpected(YamlError(YamlError::Kind::RecursionLimit, "recursion limit exceeded",
                                     document_.node(node).mark, current_path()));
  }
  --budget_;
  return Level(this);
}

// ---- records -----------------------------------------------------------------

YamlStatus YamlRecordReader::read_record(YamlNodeId node, std::string_view expecting,
                                         std::span<const YamlField> fields, FieldReader on_field) {
  YamlNodeId id = document_.resolve(node);
  const YamlNode& n = document_.node(id);
  std::vector<char> seen(fields.size(), 0);
  if (n.kind == YamlNodeKind::Mapping) {
    // The guard needs a name: it must live until the whole mapping is read, and a discarded
    // temporary would give the level back at once.
    auto level = use_level(id);
    if (!level) return std::unexpected(std::move(level.error()));
    auto children = document_.children(id);
    // Children alternate between key and value, so pairs start at even positions.
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
      YamlNodeId key_id = children[i];
      YamlNodeId value_id = children[i + 1];
      const YamlNode& key = node_of(key_id);
      // Keys are compared by their text without typing, so only a collection is refused as a key;
      // a plain 1 is simply the name 1.
      if (key.kind != YamlNodeKind::Scalar) return invalid_type(key_id, "field identifier");
      // An index one past the last field means that no field matched.
      std::size_t field = fields.size();
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].name == key.text) {
          field = f;
          break;
        }
      }
      if (field == fields.size()) {
        note_unknown_key(key.text);
        // No scope is open for the unknown key, so a nesting error inside its value carries the
        // path of the record around it.
        if (auto status = skip(value_id); !status) return status;
        continue;
      }
      // Tested before the scope is entered, so the path names the record and the message names the
      // field.
      if (seen[field]) return error_at(key_id, "duplicate field `" + key.text + "`");
      // Skips the seen mark as well, so a required field given only as null is reported missing,
      // and a later real value for it is no duplicate. A null after a real value has already
      // failed above.
      if (rules_.null_is_absent && is_null(value_id)) continue;
      seen[field] = 1;
      auto scope = enter_key(fields[field].name);
      if (auto status = on_field(field, value_id); !status) return status;
    }
  } else if (!is_yaml_empty(n)) {
    return invalid_type(id, expecting);
  }
  // An empty scalar arrives here with nothing seen, so it is accepted only when no field is
  // required.
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].required && !seen[f])
      return error_at(id, "missing field `" + std::string(fields[f].name) + "`");
  }
  return {};
}

void YamlRecordReader::note_unknown_key(std::string_view key) {
  if (!unknown_keys_) return;
  const std::string where = current_path();
  unknown_keys_->push_back(where.empty() ? std::string(key) : where + "." + std::string(key));
}

// Walks an unknown key's value only to spend the nesting budget as reading it would.
YamlStatus YamlRecordReader::skip(YamlNodeId node) {
  YamlNodeId id = document_.resolve(node);
  // A scalar costs no level, so it passes even when the budget is spent.
  if (!is_collection(document_.node(id))) return {};
  auto level = use_level(id);
  if (!level) return std::unexpected(std::move(level.error()));
  for (YamlNodeId child : document_.children(id)) {
    if (auto status = skip(child); !status) return status;
  }
  return {};
}

// ---- scalars -----------------------------------------------------------------

YamlStatus YamlRecordReader::read_text(YamlNodeId node, std::string& out) {
  const YamlNode& n = node_of(node);
  if (n.kind != YamlNodeKind::Scalar) return invalid_type(node, "a string");
  if (rules_.texts_must_be_strings && !is_string(node)) return invalid_type(node, "a string");
  out = n.text;
  return {};
}

YamlStatus YamlRecordReader::read_optional_text(YamlNodeId node, std::optional<std::string>& out) {
  // The null forms are caught before read_text runs, which would otherwise take a plain ~ as the
  // text ~ under the default rules.
  return read_optional(node, out,
                       [&](YamlNodeId n, std::string& value) { return read_text(n, value); });
}

YamlStatus YamlRecordReader::read_bool(YamlNodeId node, bool& out) {
  const YamlNode& n = node_of(node);
  if (n.kind == YamlNodeKind::Scalar) {
    // A quoted "true" comes back as text and is refused below.
    YamlScalarType t = scalar_type(n);
    if (t.kind == YamlScalarType::Kind::Bool) {
      out = t.boolean;
      return {};
    }
  }
  return invalid_type(node, "a boolean");
}

// T must be an unsigned type of at most 64 bits. For u32, 1.5 is an invalid type, while -1 and
// 4294967296 are invalid values.
template <typename T>
YamlStatus YamlRecordReader::read_unsigned(YamlNodeId node, T& out, std::string_view expected) {
  const YamlNode& n = node_of(node);
  if (n.kind == YamlNodeKind::Scalar) {
    YamlScalarType t = scalar_type(n);
    std::uint64_t value = 0;
    if (t.kind == YamlScalarType::Kind::Int) {
      // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
      if (t.integer < 0) return invalid_integer(node, std::to_string(t.integer), expected);
      value = static_cast<std::uint64_t>(t.integer);
    } else if (t.kind == YamlScalarType::Kind::UInt) {
      value = t.unsigned_;
    } else {
      return invalid_type(node, expected);
    }
    // Compared at 64 bits, before narrowing could drop the high bits and let 4294967296 through as
    // 0.
    if (value > std::numeric_limits<T>::max()) {
      return invalid_integer(node, std::to_string(value), expected);
    }
    out = static_cast<T>(value);
    return {};
  }
  return invalid_type(node, expected);
}

YamlStatus YamlRecordReader::read_u32(YamlNodeId node, std::uint32_t& out) {
  return read_unsigned(node, out, "u32");
}

YamlStatus YamlRecordReader::read_u64(YamlNodeId node, std::uint64_t& out) {
  return read_unsigned(node, out, "u64");
}

YamlStatus YamlRecordReader::read_size(YamlNodeId node, std::size_t& out) {
  return read_unsigned(node, out, "usize");
}

YamlStatus YamlRecordReader::read_i64(YamlNodeId node, std::int64_t& out) {
  const YamlNode& n = node_of(node);
  if (n.kind == YamlNodeKind::Scalar) {
    YamlScalarType t = scalar_type(n);
    if (t.kind == YamlScalarType::Kind::Int) {
      out = t.integer;
      return {};
    }
    // An unsigned result counts as out of range, so this relies on the typing table choosing the
    // signed kind for every number that fits.
    if (t.kind == YamlScalarType::Kind::UInt)
      return invalid_integer(node, std::to_string(t.unsigned_), "i64");
  }
  return invalid_type(node, "i64");
}

// ---- collections -------------------------------------------------------------

YamlStatus YamlRecordReader::read_sequence(YamlNodeId node, ElementReader on_element) {
  YamlNodeId id = document_.resolve(node);
  const YamlNode& n = document_.node(id);
  // The empty form is a scalar, so it has to be let through before the kind test refuses it.
  if (is_yaml_empty(n)) return {};
  if (n.kind != YamlNodeKind::Sequence) return invalid_type(id, "a sequence");
  auto level = use_level(id);
  if (!level) return std::unexpected(std::move(level.error()));
  auto children = document_.children(id);
  for (std::size_t i = 0; i < children.size(); ++i) {
    auto scope = enter_index(i);
    if (auto status = on_element(children[i]); !status) return status;
  }
  return {};
}

YamlStatus YamlRecordReader::read_text_list(YamlNodeId node, std::vector<std::string>& out) {
  return read_list(node, out,
                   [&](YamlNodeId element, std::string& text) { return read_text(element, text); });
}

YamlStatus YamlRecordReader::read_optional_text_list(YamlNodeId node,
                                                     std::optional<std::vector<std::string>>& out) {
  // An empty plain scalar is also a null form, so a key with nothing after it gives absent, while
  // [] gives an empty list.
  return read_optional(node, out, [&](YamlNodeId n, std::vector<std::string>& list) {
    return read_text_list(n, list);
  });
}

YamlStatus YamlRecordReader::read_text_map(YamlNodeId node,
                                           std::map<std::string, std::string>& out) {
  // Cleared first and then filled entry by entry, so a failure midway leaves the earlier entries
  // in the map.
  out.clear();
  YamlNodeId id = document_.resolve(node);
  const YamlNode& n = document_.node(id);
  if (is_yaml_empty(n)) return {};
  if (n.kind != YamlNodeKind::Mapping) return invalid_type(id, "a map");
  auto level = use_level(id);
  if (!level) return std::unexpected(std::move(level.error()));
  auto children = document_.children(id);
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    std::string key;
    if (auto status = read_text(children[i], key); !status) return status;
    // The path views the node's text and not the local key, which is moved away below while this
    // scope is still open.
    auto scope = enter_key(node_of(children[i]).text);
    std::string value;
    if (auto status = read_text(children[i + 1], value); !status) return status;
    // A repeated key keeps the later value, as such maps always have.
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return {};
}

// ---- generic values ----------------------------------------------------------

YamlValue YamlRecordReader::scalar_value(const YamlNode& n) const {
  // A plain 5 under the tag ! comes back as text here, and since that tag counts as consumed
  // below, the result is the plain string 5.
  YamlScalarType t = scalar_type(n);
  YamlValue value;
  switch (t.kind) {
    case YamlScalarType::Kind::Null:
      value = YamlValue::null();
      break;
    case YamlScalarType::Kind::Bool:
      value = YamlValue::boolean(t.boolean);
      break;
    case YamlScalarType::Kind::Int:
      value = YamlValue::integer(t.integer);
      break;
    case YamlScalarType::Kind::UInt:
      value = YamlValue::unsigned_integer(t.unsigned_);
      break;
    case YamlScalarType::Kind::Float:
      value = YamlValue::floating(t.floating);
      break;
    case YamlScalarType::Kind::String:
      value = YamlValue::string(n.text);
      break;
  }
  // The non-specific tag "!" and the core tags the table agreed with say no
  // more than the value itself; any other tag is kept.
  bool tag_consumed =
      n.tag.empty() || n.tag == "!" ||
      (n.tag.starts_with(kCoreTagPrefix) &&
       (t.kind != YamlScalarType::Kind::String || n.tag == std::string(kCoreTagPrefix) + "str"));
  if (tag_consumed) return value;
  // Under a foreign tag a plain scalar is still typed by the table.
  if (n.style == YamlScalarStyle::Plain && !n.tag.starts_with(kCoreTagPrefix)) {
    // With the tag cleared, the second call returns at its tag test, so the recursion is one step
    // deep. For !x 5 the first pass gives the text 5, the second the integer 5, which is then
    // wrapped in !x.
    YamlNode untagged = n;
    untagged.tag.clear();
    value = scalar_value(untagged);
  }
  return YamlValue::tagged(display_tag(n.tag), std::move(value));
}

YamlStatus YamlRecordReader::read_value(YamlNodeId node, YamlValue& out) {
  YamlNodeId id = document_.resolve(node);
  const YamlNode& n = document_.node(id);
  // Scalars return before a level is taken, so only sequences and mappings count towards the
  // nesting limit.
  if (n.kind == YamlNodeKind::Scalar) {
    out = scalar_value(n);
    return {};
  }
  auto level = use_level(id);
  if (!level) return std::unexpected(std::move(level.error()));
  auto children = document_.children(id);
  YamlValue value;
  if (n.kind == YamlNodeKind::Sequence) {
    YamlSequence items;
    items.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
      auto scope = enter_index(i);
      YamlValue item;
      if (auto status = read_value(children[i], item); !status) return status;
      items.push_back(std::move(item));
    }
    value = YamlValue::sequence(std::move(items));
  } else {
    YamlMapping entries;
    entries.reserve(children.size() / 2);
    std::unordered_set<std::string> key_identities;
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
      YamlValue key;
      // The key is read before its scope opens, so an error inside a key carries the path of the
      // mapping.
      if (auto status = read_value(children[i], key); !status) return status;
      std::string identity;
      append_key_identity(identity, key);
      // The key itself must still be whole here, because describe_key reads it for the message; it
      // is moved only when the entry is stored.
      if (!key_identities.insert(std::move(identity)).second)
        return error_at(children[i], "duplicate entry with key " + describe_key(key));
      const YamlNode& key_node = node_of(children[i]);
      // A sequence or mapping used as a key has no text of its own, so the path shows ? in its
      // place.
      auto scope = enter_key(key_node.kind == YamlNodeKind::Scalar ? std::string_view(key_node.text)
                                                                   : std::string_view("?"));
      YamlValue item;
      if (auto status = read_value(children[i + 1], item); !status) return status;
      entries.push_back(YamlMapEntry{std::move(key), std::move(item)});
    }
    value = YamlValue::mapping(std::move(entries));
  }
  std::string_view core_kind = n.kind == YamlNodeKind::Sequence ? "seq" : "map";
  // A core tag is dropped only when it names the node's own kind: !!map on a mapping goes, while
  // !!set on a mapping is kept as a tagged value.
  bool tag_consumed = n.tag.empty() || n.tag == "!" ||
                      n.tag == std::string(kCoreTagPrefix) + std::string(core_kind);
  // The result is assigned only at the end, so a failure above leaves the caller's value
  // untouched.
  out = tag_consumed ? std::move(value) : YamlValue::tagged(display_tag(n.tag), std::move(value));
  return {};
}

// ---- documents ---------------------------------------------------------------

YamlStatus read_yaml_document(std::string_view text, DocumentReader read,
                              const YamlParseOptions& options,
                              std::vector<std::string>* unknown_keys) {
  auto document = YamlDocument::parse(text, options);
  if (!document) return std::unexpected(std::move(document.error()));
  // The document and the reader both end with this call, so the callback must copy out whatever it
  // wants to keep.
  YamlRecordReader reader(*document);
  reader.collect_unknown_keys(unknown_keys);
  if (auto status = read(reader, document->root()); !status) return status;
  // By now the callback has already filled its records, so a caller must not use them without
  // looking at the returned status.
  if (document->trailing_error()) return std::unexpected(*document->trailing_error());
  return {};
}

}  // namespace kavo::util
