// A YAML value typed by the one typing table of plain scalars (see
// yaml_scalar_typing.hpp): null, boolean, integer, float, text, sequence,
// mapping, or a tagged value. Used where a configuration keeps YAML as it is
// (plugin entries, tool parameters, step arguments).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavo::util {

class YamlValue;
struct YamlMapEntry;
struct YamlTagged;

using YamlSequence = std::vector<YamlValue>;
// Entries in document order; keys are unique (the reader refuses repeats).
using YamlMapping = std::vector<YamlMapEntry>;

class YamlValue {
 public:
  enum class Kind { Null, Bool, Int, UInt, Float, String, Sequence, Mapping, Tagged };

  YamlValue();
  static YamlValue null();
  static YamlValue boolean(bool v);
  // Integers that fit an int64 are Int; larger positive ones are UInt.
  static YamlValue integer(std::int64_t v);
  static YamlValue unsigned_integer(std::uint64_t v);
  static YamlValue floating(double v);
  static YamlValue string(std::string v);
  static YamlValue sequence(YamlSequence v);
  static YamlValue mapping(YamlMapping v);
  static YamlValue tagged(std::string tag, YamlValue value);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_sequence() const { return kind() == Kind::Sequence; }
  bool is_mapping() const { return kind() == Kind::Mapping; }
  bool is_tagged() const { return kind() == Kind::Tagged; }

  const bool* as_bool() const;
  const std::int64_t* as_int() const;
  const std::uint64_t* as_uint() const;
  const double* as_float() const;
  const std::string* as_string() const;
  const YamlSequence* as_sequence() const;
  const YamlMapping* as_mapping() const;
  const YamlTagged* as_tagged() const;

  // Follows tags down to the untagged value.
  const YamlValue& untagged() const;
  // The value of the entry whose key is the text `key`, if this is a mapping.
  const YamlValue* find(std::string_view key) const;

  friend bool operator==(const YamlValue& a, const YamlValue& b);

 private:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                   YamlSequence, YamlMapping, std::shared_ptr<const YamlTagged>>;
  explicit YamlValue(Storage storage);
  Storage storage_;
};

struct YamlMapEntry {
  YamlValue key;
  YamlValue value;
  friend bool operator==(const YamlMapEntry&, const YamlMapEntry&) = default;
};

struct YamlTagged {
  std::string tag;  // as written, e.g. "!env" or "tag:example.com,2024:x"
  YamlValue value;
  friend bool operator==(const YamlTagged&, const YamlTagged&) = default;
};

// The JSON form: mappings become objects (keys sorted, as nlohmann orders them),
// non-text keys written as their scalar text or compact JSON; infinities and
// NaN become null; a tagged value becomes {"<tag>": value}.
nlohmann::json yaml_to_json(const YamlValue& value);

}  // namespace kavo::util
