/*
 * Builds draft-07 JSON Schemas from record descriptions. Field forms make small schema fragments,
 * and the record and choice functions combine them into the schema a record's build function
 * returns. Nested records go through `reference`, which builds each one once, files it under a
 * unique name and hands out a `$ref`. `document` builds the top record and attaches the filed
 * definitions. Names and definitions live in the generator, and `document` consumes them, so one
 * generator serves one document.
 */
#include "config/schema/generator.hpp"

#include <array>

namespace kavo::config {

using nlohmann::json;

namespace {

constexpr std::string_view kDefinitionsPath = "#/definitions/";

// An object built member by member: nlohmann's braced form has to inspect every
// element to tell an object from an array, and copies them.
json with(std::string_view key, json value) {
  json out(json::value_t::object);
  out.get_ref<json::object_t&>().emplace(std::string(key), std::move(value));
  return out;
}

// Sets or replaces a member. The null check lets callers pass a freshly created
// `schema["properties"]`, on which get_ref for an object would otherwise throw.
json& add(json& object, std::string_view key, json value) {
  if (object.is_null()) object = json(json::value_t::object);
  object.get_ref<json::object_t&>().insert_or_assign(std::string(key), std::move(value));
  return object;
}

// Validators ignore the siblings of `$ref` in draft-07, so a reference that
// carries a description or a default moves into a one-element `allOf`. Only a
// field's property gets siblings beside a reference, so the rewrite is done
// there, when the property is made, rather than in a pass over the document.
void move_ref_into_all_of(json& schema) {
  // A lone `$ref` has no siblings and stays as it is. With a description, {$ref, description}
  // becomes {description, allOf: [{$ref}]}.
  if (!schema.is_object() || schema.size() == 1) return;
  auto ref = schema.find("$ref");
  if (ref == schema.end()) return;
  // The value is moved out before the erase, which invalidates the iterator.
  json reference = with("$ref", std::move(*ref));
  schema.erase(ref);
  schema["allOf"].push_back(std::move(reference));
}

}  // namespace

// Identity decides whether two records are the same; the name is only a label. Two identities both
// named `Foo` become `Foo` and `Foo2` in the order they are first asked for, and later calls
// return the name already given.
std::string SchemaGenerator::definition_name(const SchemaRecord& record) {
  if (auto known = names_by_identity_.find(record.identity); known != names_by_identity_.end()) {
    return known->second;
  }
  std::string name(record.name);
  for (int suffix = 2; used_names_.contains(name); ++suffix) {
    name = std::string(record.name) + std::to_string(suffix);
  }
  used_names_.insert(name);
  names_by_identity_.emplace(std::string(record.identity), name);
  return name;
}

json SchemaGenerator::reference(const SchemaRecord& record) {
  std::string name = definition_name(record);
  // Made before the build, as the reference depends on the name alone; a record already filed, or
  // still being built, returns here on the next line.
  json reference = with("$ref", std::string(kDefinitionsPath) + name);
  if (definitions_.contains(name)) return reference;
  // The placeholder stops a record that refers to itself from descending again.
  definitions_.emplace(name, json(false));
  in_progress_.insert(std::string(record.identity));
  json schema = record.build(*this);
  in_progress_.erase(std::string(record.identity));
  // Looked up again by name, replacing the placeholder once nested builds have filed their own
  // definitions.
  definitions_[name] = std::move(schema);
  return reference;
}

// The top record becomes the document root and is not filed as a definition by this call. It must
// be built first, because building is what fills `definitions_`.
json SchemaGenerator::document(const SchemaRecord& top) && {
  in_progress_.insert(std::string(top.identity));
  json schema = top.build(*this);
  in_progress_.erase(std::string(top.identity));
  // A title set by the build function wins over the record's name.
  if (!schema.contains("title")) schema["title"] = std::string(top.name);
  schema["$schema"] = std::string(kDraft07SchemaUri);
  if (!definitions_.empty()) {
    json definitions = json::object();
    // Moves the schemas out, which is why the method can be called only on an expiring generator.
    for (auto& [name, definition] : definitions_) definitions[name] = std::move(definition);
    schema["definitions"] = std::move(definitions);
  }
  return schema;
}

// ---- field forms ----

FieldSchema text_field() {
  return {with("type", "string")};
}

FieldSchema flag_field() {
  return {with("type", "boolean")};
}

// Any format other than Uint32 and Uint64 is written as "uint". The format is a label; the lower
// bound is what rules out negative numbers.
FieldSchema count_field(CountFormat format) {
  const char* name = format == CountFormat::Uint32   ? "uint32"
                     : format == CountFormat::Uint64 ? "uint64"
                                                     : "uint";
  // The bound is a floating-point number and prints as 0.0.
  json schema = with("type", "integer");
  add(schema, "format", name);
  add(schema, "minimum", 0.0);
  return {std::move(schema)};
}

FieldSchema list_field(FieldSchema items) {
  json schema = with("type", "array");
  add(schema, "items", std::move(items.schema));
  return {std::move(schema)};
}

FieldSchema map_field(FieldSchema values) {
  json schema = with("type", "object");
  add(schema, "additionalProperties", std::move(values.schema));
  return {std::move(schema)};
}

// The schema `true` accepts every value. optional_field and describe test for a boolean schema
// because it has no members to edit.
FieldSchema any_field() {
  return {json(true)};
}

// Yields a `$ref`, not the record's schema; the first use also builds and files the definition.
FieldSchema record_field(SchemaGenerator& generator, const SchemaRecord& record) {
  return {generator.reference(record)};
}

// Makes a schema accept null as well and marks the field as optional, which keeps it out of
// `required`. A boolean schema is returned unchanged, since `true` already admits null.
FieldSchema optional_field(FieldSchema inner) {
  json schema = std::move(inner.schema);
  if (schema.is_boolean()) return {std::move(schema), true};
  auto& members = schema.get_ref<json::object_t&>();
  auto type = members.find("type");
  // A reference has no `type` to extend, so it becomes anyOf of the reference and a null type.
  if (type == members.end()) {
    json choices(json::value_t::array);
    choices.push_back(std::move(schema));
    choices.push_back(with("type", "null"));
    return {with("anyOf", std::move(choices)), true};
  }
  // Turns "string" into ["string", "null"]; a type that is already a list just gains "null" at the
  // end.
  if (type->second.is_string()) {
    json types(json::value_t::array);
    types.push_back(std::move(type->second));
    type->second = std::move(types);
  }
  type->second.push_back("null");
  return {std::move(schema), true};
}

void describe(json& schema, std::string_view description) {
  if (description.empty()) return;
  // `{}` accepts everything, as `true` does, but can hold a description.
  if (schema.is_boolean()) schema = json::object();
  add(schema, "description", std::string(description));
}

namespace {

// Adds properties to an object schema and can run more than once on the same one, since
// `properties` and `required` grow rather than being replaced.
void add_fields(json& schema, std::span<const Field> fields) {
  for (const Field& field : fields) {
    json property = std::move(field.schema.schema);
    describe(property, field.description);
    if (field.default_value) {
      if (property.is_boolean()) property = json::object();
      add(property, "default", std::move(*field.default_value));
    }
    // Must follow the description and default: before them a reference stands alone and would be
    // left unwrapped.
    move_ref_into_all_of(property);
    add(schema["properties"], field.key, std::move(property));
    // A field is required when it has neither a default nor an optional schema. `required` is
    // created on first need, so a record without such fields has no empty list.
    if (!field.default_value && !field.schema.optional) {
      json& required = schema["required"];
      if (required.is_null()) required = json::array();
      const std::string key(field.key);
      // `required` is a set of keys in ascending order.
      auto at = std::lower_bound(
          required.begin(), required.end(), key,
          [](const json& a, const std::string& b) { return a.get_ref<const std::string&>() < b; });
      // Adding `name` to ["model", "provider"] puts it at position 1; a key already present is not
      // added twice.
      if (at == required.end() || *at != key) required.insert(at, key);
    }
  }
}

}  // namespace

// A record without fields yields a bare object type, with no `properties` member.
json record_schema(std::string_view description, std::initializer_list<Field> fields) {
  json schema = with("type", "object");
  add_fields(schema, std::span<const Field>(fields.begin(), fields.size()));
  describe(schema, description);
  return schema;
}

// Words without a description share one enum, while each described word needs its own schema to
// carry its text. With a and b plain and c described, the result is oneOf [enum [a, b], enum [c]].
json word_choice_schema(std::string_view description, const std::vector<EnumWord>& words) {
  json plain = json::array();
  json described = json::array();
  for (const EnumWord& word : words) {
    if (word.description.empty()) {
      plain.push_back(std::string(word.word));
    } else {
      described.push_back(json{{"type", "string"},
                               {"enum", json::array({std::string(word.word)})},
                               {"description", std::string(word.description)}});
    }
  }
  json schema;
  if (described.empty()) {
    schema = {{"type", "string"}, {"enum", std::move(plain)}};
  } else {
    json members = json::array();
    // Plain words go first whatever their place in the input, and are skipped when empty so that
    // oneOf holds no branch that matches nothing.
    if (!plain.empty()) members.push_back(json{{"type", "string"}, {"enum", std::move(plain)}});
    for (json& member : described) members.push_back(std::move(member));
    schema = {{"oneOf", std::move(members)}};
  }
  describe(schema, description);
  return schema;
}

// anyOf, unlike oneOf, still accepts a value that fits several of the shapes.
json shape_choice_schema(std::string_view description, std::vector<json> references) {
  json schema = {{"anyOf", json(std::move(references))}};
  describe(schema, description);
  return schema;
}

// Each variant becomes an object whose tag property allows a single word. Distinct tags therefore
// keep the variants apart, as oneOf needs exactly one match.
json tagged_choice_schema(std::string_view description, std::string_view tag_key,
                          const std::vector<TaggedVariant>& variants) {
  json members = json::array();
  for (const TaggedVariant& variant : variants) {
    json member = with("type", "object");
    Field tag{
        .key = tag_key,
        .schema = {json{{"type", "string"}, {"enum", json::array({std::string(variant.tag)})}}},
        .default_value = std::nullopt,
        .description = ""};
    // The tag has no default and is not marked optional, so it becomes required; without that, an
    // object lacking the tag could match several variants.
    add_fields(member, std::span<const Field>(&tag, 1));
    describe(member, variant.description);
    // Adds to the same member, so the variant's keys join the tag in `properties` and the sorted
    // `required` list.
    add_fields(member, variant.fields);
    members.push_back(std::move(member));
  }
  json schema = {{"oneOf", std::move(members)}};
  describe(schema, description);
  return schema;
}

std::string paragraphs(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) {
    // The separator waits until there is text, so empty leading parts produce no blank lines at
    // the start.
    if (!text.empty()) text += "\n\n";
    text += part;
  }
  return text;
}

}  // namespace kavo::config
