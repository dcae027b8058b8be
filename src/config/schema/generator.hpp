// The JSON Schema (draft-07) generator of the configuration documents. One
// generator makes one document: every record a document reaches is filed once
// under its name in `definitions` and referred to as "#/definitions/<name>".
// Objects are nlohmann values, whose members stay in ascending byte order, so the
// printed documents list their keys sorted at every level.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavo::config {

class SchemaGenerator;

// What a record offers the generator: the name of its definition, a key that
// tells it apart from other records of the same name (never printed), and the
// builder of its schema.
struct SchemaRecord {
  std::string_view name;
  std::string_view identity;
  nlohmann::json (*build)(SchemaGenerator& generator);
};

class SchemaGenerator {
 public:
  // The reference to the record's definition, filing the definition the first
  // time this generator is asked for it. A record asked for while its own schema
  // is being built gets the reference without a second descent.
  [[nodiscard]] nlohmann::json reference(const SchemaRecord& record);

  // The finished document of a top-level record: `$schema`, `definitions` (when
  // any), and the record's schema with `title` set to its name when it has none.
  [[nodiscard]] nlohmann::json document(const SchemaRecord& top) &&;

 private:
  std::string definition_name(const SchemaRecord& record);

  std::map<std::string, nlohmann::json> definitions_;
  std::map<std::string, std::string, std::less<>> names_by_identity_;
  std::set<std::string, std::less<>> used_names_;
  std::set<std::string, std::less<>> in_progress_;
};

inline constexpr std::string_view kDraft07SchemaUri = "http://json-schema.org/draft-07/schema#";

// ---- the schema of each kind of field ----

// A field's schema together with whether the value may be left out. A field is
// required exactly when it is not optional and has no default.
struct FieldSchema {
  // Mutable so that `record_schema` can move it out of a braced field list,
  // whose elements are const; a field is consumed by the record it builds.
  mutable nlohmann::json schema;
  bool optional = false;
};

enum class CountFormat { Uint32, Uint64, Uint };

[[nodiscard]] FieldSchema text_field();
[[nodiscard]] FieldSchema flag_field();
[[nodiscard]] FieldSchema count_field(CountFormat format);
[[nodiscard]] FieldSchema list_field(FieldSchema items);
[[nodiscard]] FieldSchema map_field(FieldSchema values);
// A YAML value kept raw: the schema `true`.
[[nodiscard]] FieldSchema any_field();
[[nodiscard]] FieldSchema record_field(SchemaGenerator& generator, const SchemaRecord& record);
// "null" joins the `type`; a schema without `type` (a reference) goes into
// `anyOf` with a null schema; the schema `true` stays as it is.
[[nodiscard]] FieldSchema optional_field(FieldSchema inner);

struct Field {
  std::string_view key;
  FieldSchema schema;
  // Present only for fields whose record declares a default: the default in the
  // record's JSON form.
  mutable std::optional<nlohmann::json> default_value;
  std::string description;
};

// `type` "object" with the fields as `properties` in declaration order, the
// required keys, and the record's description when it has one.
[[nodiscard]] nlohmann::json record_schema(std::string_view description,
                                           std::initializer_list<Field> fields);

// Sets `description` on a schema, turning the schema `true` into an object.
void describe(nlohmann::json& schema, std::string_view description);

// ---- enumerations ----

struct EnumWord {
  std::string_view word;
  std::string_view description;  // empty: the word has none
};

// Plain words: one string schema with `enum` when none is described, else a
// `oneOf` led by the undescribed words and followed by one member per described word.
[[nodiscard]] nlohmann::json word_choice_schema(std::string_view description,
                                                const std::vector<EnumWord>& words);

// Shapes told apart by their keys: `anyOf` of their references.
[[nodiscard]] nlohmann::json shape_choice_schema(std::string_view description,
                                                 std::vector<nlohmann::json> references);

struct TaggedVariant {
  std::string_view tag;
  std::string description;
  std::vector<Field> fields;
};

// A choice tagged by a key inside the object: `oneOf` of one object per variant
// with the tag key required and limited to the variant's word.
[[nodiscard]] nlohmann::json tagged_choice_schema(std::string_view description,
                                                  std::string_view tag_key,
                                                  const std::vector<TaggedVariant>& variants);

// Paragraphs joined by one blank line.
[[nodiscard]] std::string paragraphs(std::initializer_list<std::string_view> parts);

}  // namespace kavo::config
