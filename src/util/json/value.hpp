// A minimal generic JSON value for the rare reads that must hold a value before
// knowing what it is (an event payload that comes before its kind name). Objects
// keep their members in text order, repeated keys included, so that the typed
// reader that runs later sees exactly what the text held.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/json/error.hpp"
#include "util/json/reader.hpp"

namespace kavo::util {

class JsonValue {
 public:
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;
  using Storage = std::variant<Null, bool, JsonNumber, std::string, Array, Object>;

  JsonValue() = default;
  explicit JsonValue(Storage storage) : storage_(std::move(storage)) {}

  bool is_null() const { return std::holds_alternative<Null>(storage_); }
  const bool* as_bool() const { return std::get_if<bool>(&storage_); }
  const JsonNumber* as_number() const { return std::get_if<JsonNumber>(&storage_); }
  const std::string* as_string() const { return std::get_if<std::string>(&storage_); }
  const Array* as_array() const { return std::get_if<Array>(&storage_); }
  const Object* as_object() const { return std::get_if<Object>(&storage_); }

  // The description used in "invalid type" messages: "null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;

 private:
  Storage storage_;
};

// Reads one value of any kind from the text; arrays and objects count towards the
// reader's nesting limit.
JsonResult<JsonValue> parse_json_value(JsonReader& reader);

// Reads a whole text as one value with nothing but blanks around it.
JsonResult<JsonValue> parse_json_value(std::string_view text);

}  // namespace kavo::util
