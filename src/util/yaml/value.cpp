/*
 * Stores a YAML value in one variant and converts it to JSON. Factories fill the variant, kind()
 * derives the kind from the active alternative, and the accessors hand out pointers into it, null
 * when another kind is held. Tagged values form a chain that untagged() walks to its end. The JSON
 * conversion recurses through collections and tags, and calls key_text for mapping keys, which may
 * call the conversion again for keys that are not text.
 */
#include "util/yaml/value.hpp"

#include <cmath>
#include <limits>

namespace kavo::util {

YamlValue::YamlValue() = default;
YamlValue::YamlValue(Storage storage) : storage_(std::move(storage)) {}
YamlValue YamlValue::null() {
  return YamlValue();
}
YamlValue YamlValue::boolean(bool v) {
  return YamlValue(Storage(v));
}
YamlValue YamlValue::integer(std::int64_t v) {
  return YamlValue(Storage(v));
}
YamlValue YamlValue::floating(double v) {
  return YamlValue(Storage(v));
}
YamlValue YamlValue::string(std::string v) {
  return YamlValue(Storage(std::move(v)));
}

YamlValue::Kind YamlValue::kind() const {
  // Relies on Kind and the alternatives of Storage being listed in the same order: index 2 is
  // int64_t and Kind::Int is 2. A new kind has to go into both at the same position.
  return static_cast<Kind>(storage_.index());
}
const bool* YamlValue::as_bool() const {
  return std::get_if<bool>(&storage_);
}
// No conversion between number kinds: a UInt or Float value gives null here, even if it would fit.
const std::int64_t* YamlValue::as_int() const {
  return std::get_if<std::int64_t>(&storage_);
}
const std::uint64_t* YamlValue::as_uint() const {
  return std::get_if<std::uint64_t>(&storage_);
}
const double* YamlValue::as_float() const {
  return std::get_if<double>(&storage_);
}
const std::string* YamlValue::as_string() const {
  return std::get_if<std::string>(&storage_);
}
const YamlSequence* YamlValue::as_sequence() const {
  return std::get_if<YamlSequence>(&storage_);
}
const YamlMapping* YamlValue::as_mapping() const {
  return std::get_if<YamlMapping>(&storage_);
}

YamlValue YamlValue::unsigned_integer(std::uint64_t v) {
  // Keeps one representation per integer. Equality compares the alternatives first, so a 42 stored
  // as uint64 would differ from integer(42).
  if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return YamlValue(Storage(static_cast<std::int64_t>(v)));
  return YamlValue(Storage(v));
}

YamlValue YamlValue::sequence(YamlSequence v) {
  return YamlValue(Storage(std::move(v)));
}

YamlValue YamlValue::mapping(YamlMapping v) {
  return YamlValue(Storage(std::move(v)));
}

// YamlTagged contains a YamlValue, so it cannot sit inside the variant directly and is held by
// pointer. Copies of a tagged value share the same payload, which is const.
YamlValue YamlValue::tagged(std::string tag, YamlValue value) {
  return YamlValue(
      Storage(std::make_shared<const YamlTagged>(YamlTagged{std::move(tag), std::move(value)})));
}

const YamlTagged* YamlValue::as_tagged() const {
  auto* p = std::get_if<std::shared_ptr<const YamlTagged>>(&storage_);
  return p ? p->get() : nullptr;
}

// The reference points into this value, or is this value itself if it has no tag, so it must not
// outlive it.
const YamlValue& YamlValue::untagged() const {
  const YamlValue* v = this;
  while (const YamlTagged* t = v->as_tagged()) v = &t->value;
  return *v;
}

// A linear search that returns the first match. Only untagged text keys count: an integer key 7 is
// not found by "7". A tagged mapping gives null as well, so call untagged() first where tags may
// occur.
const YamlValue* YamlValue::find(std::string_view key) const {
  const YamlMapping* map = as_mapping();
  if (!map) return nullptr;
  for (const YamlMapEntry& entry : *map) {
    const std::string* text = entry.key.as_string();
    if (text && *text == key) return &entry.value;
  }
  return nullptr;
}

bool operator==(const YamlValue& a, const YamlValue& b) {
  const YamlTagged* ta = a.as_tagged();
  const YamlTagged* tb = b.as_tagged();
  // Compares tag and content; the variant's own comparison would only compare the shared pointers'
  // addresses.
  if (ta || tb) return ta && tb && *ta == *tb;
  // Both sides need the same kind, so Int 1 differs from Float 1.0. Mappings compare entry by
  // entry in order.
  return a.storage_ == b.storage_;
}

namespace {

// Drops tags from the key, then writes text as it is and anything else as JSON: true gives "true",
// a sequence of 1 and 2 gives "[1,2]".
std::string key_text(const YamlValue& key) {
  const YamlValue& k = key.untagged();
  if (const std::string* s = k.as_string()) return *s;
  nlohmann::json j = yaml_to_json(k);
  // The replace handler substitutes invalid UTF-8 inside nested text; the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

nlohmann::json yaml_to_json(const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::Null:
      return nullptr;
    case YamlValue::Kind::Bool:
      return *value.as_bool();
    case YamlValue::Kind::Int: {
      // One number rule with JSON text: non-negative integers are unsigned,
      // so that a 42 from YAML equals a 42 read from a JSON body.
      const std::int64_t i = *value.as_int();
      if (i >= 0) return static_cast<std::uint64_t>(i);
      return i;
    }
    case YamlValue::Kind::UInt:
      return *value.as_uint();
    case YamlValue::Kind::Float: {
      double d = *value.as_float();
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case YamlValue::Kind::String:
      return *value.as_string();
    case YamlValue::Kind::Sequence: {
      // Made explicitly an array so that an empty sequence becomes [] and not null.
      nlohmann::json array = nlohmann::json::array();
      for (const YamlValue& item : *value.as_sequence()) array.push_back(yaml_to_json(item));
      return array;
    }
    case YamlValue::Kind::Mapping: {
      nlohmann::json object = nlohmann::json::object();
      for (const YamlMapEntry& entry : *value.as_mapping())
        object[key_text(entry.key)] = yaml_to_json(entry.value);
      return object;
    }
    case YamlValue::Kind::Tagged: {
      const YamlTagged* t = value.as_tagged();
      nlohmann::json object = nlohmann::json::object();
      // Nested tags nest as objects: !a around !b around 1 gives {"!a": {"!b": 1}}.
      object[t->tag] = yaml_to_json(t->value);
      return object;
    }
  }
  return nullptr;
}

}  // namespace kavo::util
