/*
 * Reads one tool file into a ToolConfig. The plain fields are read directly, but `implementation`
 * is a tagged choice whose `kind` may come after the fields it governs, so its entries are first
 * collected as SetAside items. Once the kind is known, read_variant passes them to read_http or
 * read_shell, which match them by name in read_fields and convert them through SetAsideFields. The
 * sequence form builds the same items from positions, so both forms share the later steps.
 */
#include <optional>
#include <vector>

#include "config/record_words.hpp"
#include "config/tool.hpp"
#include "util/yaml/record_reader.hpp"
#include "util/yaml/scalar_typing.hpp"

namespace kavo::config {
namespace {

using util::YamlField;
using util::YamlNodeId;
using util::YamlNodeKind;
using util::YamlRecordReader;
using util::YamlStatus;
using util::YamlValue;

constexpr std::string_view kImplementationEnum = "internally tagged enum ImplementationConfig";
// The index of the word is the kind number used below: 0 selects http, 1 selects shell.
constexpr std::string_view kKindWords[] = {"http", "shell"};
// Must keep the order of HttpMethod, since the index found here is cast to it: "PUT" is at 2 and
// becomes HttpMethod::PUT.
constexpr std::string_view kMethodWords[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
// These two counts must match the name tables in read_implementation_sequence, which are indexed
// by position up to this limit.
constexpr std::size_t kHttpFieldCount = 4;
constexpr std::size_t kShellFieldCount = 2;

// One entry of the implementation mapping other than the tag, kept aside until
// the tag is known. Its scalars count as typed by the YAML reader, which is why
// a text field here refuses an unquoted number while a text field elsewhere
// takes it as written.
struct SetAside {
  std::string key;
  // False for a key that is not a string, such as an unquoted number; `key` is then left empty and
  // read_fields skips the entry.
  bool key_is_text = true;
  // Where a duplicate is reported. In the sequence form there is no key, so this is the element
  // itself.
  YamlNodeId key_node = 0;
  YamlNodeId value_node = 0;
};

// Reads the typed field values of the chosen kind from set-aside values.
class SetAsideFields {
 public:
  explicit SetAsideFields(YamlRecordReader& reader) : reader_(reader) {}

  YamlStatus text(const SetAside& entry, std::string& out) {
    // Checked before the copy, so `out` is untouched when the value has the wrong type.
    if (!is_yaml_string(reader_, entry.value_node)) {
      return reader_.invalid_type(entry.value_node, "a string");
    }
    out = reader_.node(entry.value_node).text;
    return {};
  }

  YamlStatus optional_text(const SetAside& entry, std::optional<std::string>& out) {
    // The lambda ignores the node it is given and goes through text() with the entry, so a value
    // that is present gets the same strict string check as a required one.
    return reader_.read_optional(
        entry.value_node, out, [&](YamlNodeId, std::string& value) { return text(entry, value); });
  }

  YamlStatus optional_u64(const SetAside& entry, std::optional<std::uint64_t>& out) {
    return reader_.read_optional(entry.value_node, out, [&](YamlNodeId n, std::uint64_t& value) {
      return reader_.read_u64(n, value);
    });
  }

  YamlStatus headers(const SetAside& entry, std::map<std::string, std::string>& out) {
    const auto& document = reader_.document();
    const YamlNodeId id = document.resolve(entry.value_node);
    if (document.node(id).kind != YamlNodeKind::Mapping) return reader_.invalid_type(id, "a map");
    // Cleared only once the value is known to be a mapping; a bad name or value further on can
    // still leave some headers in `out`.
    out.clear();
    const auto children = document.children(id);
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
      for (YamlNodeId part : {children[i], children[i + 1]}) {
        // Name and value must both be strings: an unquoted 5 as a header value is refused, while
        // "5" in quotes is taken.
        if (!is_yaml_string(reader_, part)) return reader_.invalid_type(part, "a string");
      }
      // A repeated name keeps its last value.
      out[reader_.node(children[i]).text] = reader_.node(children[i + 1]).text;
    }
    return {};
  }

  // A method word, its index 0 to 4, or a one-key mapping naming it whose value
  // is null or an empty mapping.
  YamlStatus method(const SetAside& entry, HttpMethod& out) {
    const auto& document = reader_.document();
    const YamlNodeId id = document.resolve(entry.value_node);
    const auto& n = document.node(id);
    std::optional<YamlNodeId> word_node;
    if (is_yaml_string(reader_, id)) word_node = id;
    // child_count counts keys and values separately, so 2 means a single pair.
    if (n.kind == YamlNodeKind::Mapping && n.child_count == 2) {
      const auto children = document.children(id);
      const YamlNodeId inner = document.resolve(children[1]);
      const auto& inner_node = document.node(inner);
      // The one-key form counts only if its value carries nothing: `{POST: null}` and `{POST: {}}`
      // both name POST, while `{POST: 1}` falls through to the type error at the end.
      const bool unit = reader_.is_null(inner) ||
                        (inner_node.kind == YamlNodeKind::Mapping && inner_node.child_count == 0);
      if (unit && is_yaml_string(reader_, children[0])) word_node = children[0];
    }
    // Strings are settled before numbers, so a quoted "2" is looked up as a word and is not taken
    // as index 2.
    if (word_node) {
      std::size_t index = 0;
      if (auto status = read_word(reader_, *word_node, kMethodWords, "enum HttpMethod", index);
          !status) {
        return status;
      }
      out = static_cast<HttpMethod>(index);
      return {};
    }
    if (n.kind == YamlNodeKind::Scalar) {
      const auto typed = util::type_plain_scalar(n.text);
      const bool plain = n.style == util::YamlScalarStyle::Plain;
      if (plain && typed.kind == util::YamlScalarType::Kind::Int) {
        // An unquoted 3 gives PATCH. Both bounds are needed because the number is cast to the
        // enum: -1 and 5 go on to the error below.
        if (typed.integer >= 0 &&
            typed.integer < static_cast<std::int64_t>(std::size(kMethodWords))) {
          out = static_cast<HttpMethod>(typed.integer);
          return {};
        }
        return reader_.error_at(id, "invalid value: integer `" + std::to_string(typed.integer) +
                                        "`, expected variant index 0 <= i < 5");
      }
    }
    // Reached by lists, by mappings that are not the one-key form, and by scalars that are neither
    // strings nor plain integers.
    return reader_.invalid_type(id, "enum HttpMethod");
  }

 private:
  YamlRecordReader& reader_;
};

// Matches the set-aside entries against `fields`: unknown keys are skipped,
// repeated ones refused, and `on_field` reads each known one.
template <typename OnField>
YamlStatus read_fields(YamlRecordReader& reader, YamlNodeId mapping_node,
                       const std::vector<SetAside>& entries,
                       std::span<const std::string_view> fields, std::size_t required,
                       const OnField& on_field) {
  // One mark per name in `fields`, set when that name is met; it serves both the duplicate check
  // in the loop and the check for missing fields after it.
  std::vector<char> seen(fields.size(), 0);
  for (const auto& entry : entries) {
    if (!entry.key_is_text) continue;
    // One past the last index stands for "no match", so a key that equals none of the names keeps
    // this value and is skipped.
    std::size_t field = fields.size();
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f] == entry.key) field = f;
    }
    if (field == fields.size()) continue;
    if (seen[field]) return reader.error_at(entry.key_node, "duplicate field `" + entry.key + "`");
    seen[field] = 1;
    // The guard lives to the end of this loop pass, so it spans the on_field call that reads the
    // value.
    auto scope = reader.enter_key(fields[field]);
    if (auto status = on_field(field, entry); !status) return status;
  }
  // Only the first `required` names are checked, so mandatory fields must lead the table. With
  // several missing, the first in table order is reported, at the mapping as there is no entry to
  // point to.
  for (std::size_t f = 0; f < required; ++f) {
    if (!seen[f])
      return reader.error_at(mapping_node, "missing field `" + std::string(fields[f]) + "`");
  }
  return {};
}

YamlStatus read_http(YamlRecordReader& reader, YamlNodeId node,
                     const std::vector<SetAside>& entries, ImplementationConfig::Http& out) {
  constexpr std::string_view kFields[] = {"method", "url", "headers", "body_template"};
  SetAsideFields typed(reader);
  // The 2 makes `method` and `url` mandatory; `headers` and `body_template` may be left out and
  // keep the defaults of the output record.
  return read_fields(reader, node, entries, kFields, 2,
                     [&](std::size_t field, const SetAside& entry) -> YamlStatus {
                       switch (field) {
                         case 0:
                           return typed.method(entry, out.method);
                         case 1:
                           return typed.text(entry, out.url);
                         case 2:
                           return typed.headers(entry, out.headers);
                         default:
                           return typed.optional_text(entry, out.body_template);
                       }
                     });
}

YamlStatus read_shell(YamlRecordReader& reader, YamlNodeId node,
                      const std::vector<SetAside>& entries, ImplementationConfig::Shell& out) {
  constexpr std::string_view kFields[] = {"command_template", "timeout_secs"};
  SetAsideFields typed(reader);
  // Only `command_template` is mandatory. Without `timeout_secs` the optional stays empty, and no
  // default number is put in here.
  return read_fields(reader, node, entries, kFields, 1,
                     [&](std::size_t field, const SetAside& entry) -> YamlStatus {
                       if (field == 0) return typed.text(entry, out.command_template);
                       return typed.optional_u64(entry, out.timeout_secs);
                     });
}

// Reads the chosen kind's fields (0: http, 1: shell) from the entries set aside.
YamlStatus read_variant(YamlRecordReader& reader, YamlNodeId node, std::size_t kind,
                        const std::vector<SetAside>& entries, ImplementationConfig& out) {
  if (kind == 0) {
    // Filled as a local and moved in at the end, so a failed read leaves `out.value` as it was.
    ImplementationConfig::Http value;
    if (auto status = read_http(reader, node, entries, value); !status) return status;
    out.value = std::move(value);
  } else {
    ImplementationConfig::Shell value;
    if (auto status = read_shell(reader, node, entries, value); !status) return status;
    out.value = std::move(value);
  }
  return {};
}

YamlStatus read_kind(YamlRecordReader& reader, YamlNodeId node, std::size_t& kind) {
  return read_word(reader, node, kKindWords, "variant identifier", kind);
}

// The sequence form: the tag, then the kind's fields in declaration order.
YamlStatus read_implementation_sequence(YamlRecordReader& reader, YamlNodeId node,
                                        ImplementationConfig& out) {
  const auto& document = reader.document();
  const auto elements = document.children(document.resolve(node));
  // The tag is element 0, so an empty sequence has no kind; this test also guards the access to
  // elements[0] below.
  if (elements.empty()) return reader.error_at(node, "missing field `kind`");
  std::size_t kind = 0;
  {
    // The inner block ends this scope after the tag, so it does not cover the length errors that
    // follow.
    auto scope = reader.enter_index(0);
    if (auto status = read_kind(reader, elements[0], kind); !status) return status;
  }
  const bool http = kind == 0;
  const std::size_t field_count = http ? kHttpFieldCount : kShellFieldCount;
  // Must agree with the required counts that read_http and read_shell pass to read_fields.
  const std::size_t needed = http ? 2 : 1;
  // The tag is not counted: `[http, GET]` gives 1, which is below the 2 needed, and reports
  // "invalid length 1".
  const std::size_t given = elements.size() - 1;
  const std::string variant = http ? "struct variant ImplementationConfig::Http with 4 elements"
                                   : "struct variant ImplementationConfig::Shell with 2 elements";
  if (given < needed) {
    return reader.error_at(node,
                           "invalid length " + std::to_string(given) + ", expected " + variant);
  }
  // Has to come before the loop, which uses the position as an index into the name tables.
  if (given > field_count) {
    return reader.error_at(node, "invalid length " + std::to_string(given) + ", expected " +
                                     std::to_string(field_count) + " elements in sequence");
  }
  constexpr std::string_view kHttpNames[] = {"method", "url", "headers", "body_template"};
  constexpr std::string_view kShellNames[] = {"command_template", "timeout_secs"};
  std::vector<SetAside> entries;
  // Starts after the tag, so element i takes name i - 1: in `[shell, "ls", 10]` the text "ls"
  // becomes `command_template` and 10 becomes `timeout_secs`.
  for (std::size_t i = 1; i < elements.size(); ++i) {
    SetAside entry;
    entry.key = std::string(http ? kHttpNames[i - 1] : kShellNames[i - 1]);
    entry.key_node = elements[i];
    entry.value_node = elements[i];
    entries.push_back(std::move(entry));
  }
  return read_variant(reader, node, kind, entries, out);
}

YamlStatus read_implementation(YamlRecordReader& reader, YamlNodeId node,
                               ImplementationConfig& out) {
  const auto& document = reader.document();
  const YamlNodeId id = document.resolve(node);
  const auto& n = document.node(id);
  if (n.kind == YamlNodeKind::Sequence) {
    // Held in a named variable so that the level stays in use until the nested reading returns.
    auto level = reader.use_level(id);
    if (!level) return std::unexpected(std::move(level.error()));
    return read_implementation_sequence(reader, id, out);
  }
  if (n.kind != YamlNodeKind::Mapping) return reader.invalid_type(id, kImplementationEnum);
  auto level = reader.use_level(id);
  if (!level) return std::unexpected(std::move(level.error()));

  // Empty means the tag has not been met yet; a plain number could not tell that from kind 0,
  // http.
  std::optional<std::size_t> kind;
  std::vector<SetAside> entries;
  const auto children = document.children(id);
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const YamlNodeId key_node = children[i];
    const YamlNodeId value_node = children[i + 1];
    const auto& key = reader.node(key_node);
    const bool key_is_text = is_yaml_string(reader, key_node);
    // The tag is read at once and not set aside, so it never reaches read_fields. It may stand
    // anywhere in the mapping: `url` before `kind` works as well as after it.
    if (key_is_text && key.text == "kind") {
      if (kind) return reader.error_at(key_node, "duplicate field `kind`");
      auto scope = reader.enter_key("kind");
      std::size_t word = 0;
      if (auto status = read_kind(reader, value_node, word); !status) return status;
      kind = word;
      continue;
    }
    // The entry is held as a generic value until the tag is known, and holding
    // it costs the same nesting budget as any other generic value.
    for (YamlNodeId part : {key_node, value_node}) {
      // Applies to entries that the chosen kind will later ignore too, so an unknown key can still
      // fail here.
      if (auto status = reader.skip(part); !status) return status;
    }
    SetAside entry;
    entry.key = key_is_text ? key.text : std::string();
    entry.key_is_text = key_is_text;
    entry.key_node = key_node;
    entry.value_node = value_node;
    entries.push_back(std::move(entry));
  }
  // Tested only after the loop has seen the whole mapping, since the tag may be the last entry.
  if (!kind) return reader.error_at(id, "missing field `kind`");
  return read_variant(reader, id, *kind, entries, out);
}

// The values are positions in kToolFields, because read_tool casts the field index to this type. A
// new field must go at the same place in both.
enum ToolField : std::size_t {
  kName,
  kDescription,
  kParameters,
  kRequiresApproval,
  kNoResume,
  kImplementation,
};

constexpr YamlField kToolFields[] = {
    {"name", true},        {"description", true}, {"parameters", true},
    {"requires_approval"}, {"no_resume"},         {"implementation", true},
};

YamlStatus read_optional_bool(YamlRecordReader& reader, YamlNodeId node, std::optional<bool>& out) {
  // Reads into an optional so that a written `false` stays distinct from a key that was left out.
  return reader.read_optional(node, out,
                              [&](YamlNodeId n, bool& v) { return reader.read_bool(n, v); });
}

YamlStatus read_tool(YamlRecordReader& reader, YamlNodeId root, ToolConfig& out) {
  return reader.read_record(root, "struct ToolConfig", kToolFields,
                            [&](std::size_t field, YamlNodeId value) {
                              switch (static_cast<ToolField>(field)) {
                                case kName:
                                  return reader.read_text(value, out.name);
                                case kDescription:
                                  return reader.read_text(value, out.description);
                                case kParameters: {
                                  // Taken as a generic value and turned into JSON as it stands;
                                  // nothing here checks that it is a valid schema.
                                  YamlValue parameters;
                                  if (auto status = reader.read_value(value, parameters); !status)
                                    return status;
                                  out.parameters = util::yaml_to_json(parameters);
                                  return YamlStatus{};
                                }
                                case kRequiresApproval:
                                  return read_optional_bool(reader, value, out.requires_approval);
                                case kNoResume:
                                  return read_optional_bool(reader, value, out.no_resume);
                                case kImplementation:
                                  return read_implementation(reader, value, out.implementation);
                              }
                              // Each enumerator returns above, but the enum could hold other
                              // numbers, so the lambda still needs a return here. With no declared
                              // return type, its returns must agree on YamlStatus.
                              return YamlStatus{};
                            });
}

}  // namespace

std::expected<ToolConfig, util::YamlError> read_tool_config(
    std::string_view text, std::vector<std::string>* unknown_keys) {
  // Filled by the callback through a reference and returned only when the status is good, so a
  // half-read tool does not reach the caller.
  ToolConfig config;
  auto status = util::read_yaml_document(
      text,
      [&](YamlRecordReader& reader, YamlNodeId root) { return read_tool(reader, root, config); },
      {}, unknown_keys);
  if (!status) return std::unexpected(std::move(status.error()));
  return config;
}

}  // namespace kavo::config
