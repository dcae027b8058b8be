#include "config/schema/generator.hpp"

#include <array>

namespace kavo::config {

using nlohmann::json;

namespace {

constexpr std::string_view kDefinitionsPath = "#/definitions/";

// Every keyword under which a schema holds further schemas, and how.
enum class Holds { One, List, OneOrList, Map };
struct SubschemaKeyword {
  std::string_view name;
  Holds holds;
};
constexpr std::array<SubschemaKeyword, 14> kSubschemaKeywords = {{
    {"allOf", Holds::List},
    {"anyOf", Holds::List},
    {"oneOf", Holds::List},
    {"not", Holds::One},
    {"if", Holds::One},
    {"then", Holds::One},
    {"else", Holds::One},
    {"items", Holds::OneOrList},
    {"additionalItems", Holds::One},
    {"contains", Holds::One},
    {"properties", Holds::Map},
    {"patternProperties", Holds::Map},
    {"additionalProperties", Holds::One},
    {"propertyNames", Holds::One},
}};

// Validators ignore the siblings of `$ref` in draft-07, so a reference that
// carries a description or a default moves into a one-element `allOf`. Inner
// schemas are rewritten before the one that holds them.
void rewrite_sibling_refs(json& schema) {
  if (!schema.is_object()) return;
  for (const SubschemaKeyword& keyword : kSubschemaKeywords) {
    auto found = schema.find(keyword.name);
    if (found == schema.end()) continue;
    json& held = *found;
    const bool walk_items = keyword.holds == Holds::List || keyword.holds == Holds::Map ||
                            (keyword.holds == Holds::OneOrList && held.is_array());
    if (walk_items) {
      for (json& inner : held) rewrite_sibling_refs(inner);
    } else {
      rewrite_sibling_refs(held);
    }
  }
  auto ref = schema.find("$ref");
  if (ref == schema.end() || schema.size() == 1) return;
  json reference = {{"$ref", std::move(*ref)}};
  schema.erase("$ref");
  schema["allOf"].push_back(std::move(reference));
}

}  // namespace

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
  json reference = {{"$ref", std::string(kDefinitionsPath) + name}};
  if (definitions_.contains(name)) return reference;
  // The placeholder stops a record that refers to itself from descending again.
  definitions_.emplace(name, json(false));
  in_progress_.insert(std::string(record.identity));
  json schema = record.build(*this);
  in_progress_.erase(std::string(record.identity));
  definitions_[name] = std::move(schema);
  return reference;
}

json SchemaGenerator::document(const SchemaRecord& top) && {
  in_progress_.insert(std::string(top.identity));
  json schema = top.build(*this);
  in_progress_.erase(std::string(top.identity));
  if (!schema.contains("title")) schema["title"] = std::string(top.name);
  rewrite_sibling_refs(schema);
  schema["$schema"] = std::string(kDraft07SchemaUri);
  if (!definitions_.empty()) {
    json definitions = json::object();
    for (auto& [name, definition] : definitions_) {
      rewrite_sibling_refs(definition);
      definitions[name] = std::move(definition);
    }
    schema["definitions"] = std::move(definitions);
  }
  return schema;
}

// ---- field forms ----

FieldSchema text_field() {
  return {json{{"type", "string"}}};
}

FieldSchema flag_field() {
  return {json{{"type", "boolean"}}};
}

FieldSchema count_field(CountFormat format) {
  const char* name = format == CountFormat::Uint32   ? "uint32"
                     : format == CountFormat::Uint64 ? "uint64"
                                                     : "uint";
  // The bound is a floating-point number and prints as 0.0.
  return {json{{"type", "integer"}, {"format", name}, {"minimum", 0.0}}};
}

FieldSchema list_field(const FieldSchema& items) {
  return {json{{"type", "array"}, {"items", items.schema}}};
}

FieldSchema map_field(const FieldSchema& values) {
  return {json{{"type", "object"}, {"additionalProperties", values.schema}}};
}

FieldSchema any_field() {
  return {json(true)};
}

FieldSchema record_field(SchemaGenerator& generator, const SchemaRecord& record) {
  return {generator.reference(record)};
}

FieldSchema optional_field(const FieldSchema& inner) {
  json schema = inner.schema;
  if (schema.is_boolean()) return {schema, true};
  auto type = schema.find("type");
  if (type == schema.end()) {
    return {json{{"anyOf", json::array({schema, json{{"type", "null"}}})}}, true};
  }
  if (type->is_string()) *type = json::array({*type});
  type->push_back("null");
  return {schema, true};
}

void describe(json& schema, std::string_view description) {
  if (description.empty()) return;
  if (schema.is_boolean()) schema = json::object();
  schema["description"] = std::string(description);
}

namespace {

void add_fields(json& schema, const std::vector<Field>& fields) {
  for (const Field& field : fields) {
    json property = field.schema.schema;
    describe(property, field.description);
    if (field.default_value) {
      if (property.is_boolean()) property = json::object();
      property["default"] = *field.default_value;
    }
    schema["properties"][std::string(field.key)] = std::move(property);
    if (!field.default_value && !field.schema.optional) {
      json& required = schema["required"];
      if (required.is_null()) required = json::array();
      const std::string key(field.key);
      // `required` is a set of keys in ascending order.
      auto at = std::lower_bound(
          required.begin(), required.end(), key,
          [](const json& a, const std::string& b) { return a.get_ref<const std::string&>() < b; });
      if (at == required.end() || *at != key) required.insert(at, key);
    }
  }
}

}  // namespace

json record_schema(std::string_view description, const std::vector<Field>& fields) {
  json schema = {{"type", "object"}};
  add_fields(schema, fields);
  describe(schema, description);
  return schema;
}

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
    if (!plain.empty()) members.push_back(json{{"type", "string"}, {"enum", std::move(plain)}});
    for (json& member : described) members.push_back(std::move(member));
    schema = {{"oneOf", std::move(members)}};
  }
  describe(schema, description);
  return schema;
}

json shape_choice_schema(std::string_view description, std::vector<json> references) {
  json schema = {{"anyOf", json(std::move(references))}};
  describe(schema, description);
  return schema;
}

json tagged_choice_schema(std::string_view description, std::string_view tag_key,
                          const std::vector<TaggedVariant>& variants) {
  json members = json::array();
  for (const TaggedVariant& variant : variants) {
    json member = {{"type", "object"}};
    Field tag{
        .key = tag_key,
        .schema = {json{{"type", "string"}, {"enum", json::array({std::string(variant.tag)})}}},
        .default_value = std::nullopt,
        .description = ""};
    add_fields(member, {tag});
    describe(member, variant.description);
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
    if (!text.empty()) text += "\n\n";
    text += part;
  }
  return text;
}

}  // namespace kavo::config
