// The values templates compute with: undefined (a missing map key or name), none,
// booleans, integers (signed and unsigned 64-bit), floats, texts, lists and maps.
// Maps keep their keys in ascending byte order, so iterating one, or writing it
// as JSON, always gives the same text. Lists and maps are shared and immutable
// once built: copying a value never copies a container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kavo::util {

// Ascending byte order of map keys. Keys are short, and a plain loop beats a
// call into memcmp for each step of a lookup.
struct TemplateKeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
  }
};

class TemplateValue {
 public:
  struct Undefined {
    friend bool operator==(Undefined, Undefined) = default;
  };
  struct None {
    friend bool operator==(None, None) = default;
  };
  using List = std::vector<TemplateValue>;
  using Map = std::map<std::string, TemplateValue, TemplateKeyLess>;

  enum class Kind { undefined, none, boolean, i64, u64, float64, text, list, map };

  TemplateValue() = default;
  TemplateValue(None) : storage_(None{}) {}
  TemplateValue(bool value) : storage_(value) {}
  TemplateValue(std::int64_t value) : storage_(value) {}
  TemplateValue(int value) : storage_(static_cast<std::int64_t>(value)) {}
  TemplateValue(std::uint64_t value) : storage_(value) {}
  TemplateValue(double value) : storage_(value) {}
  TemplateValue(std::string value) : storage_(std::move(value)) {}
  TemplateValue(std::string_view value) : storage_(std::string(value)) {}
  TemplateValue(const char* value) : storage_(std::string(value)) {}
  TemplateValue(List list) : storage_(std::make_shared<const List>(std::move(list))) {}
  TemplateValue(Map map) : storage_(std::make_shared<const Map>(std::move(map))) {}

  static TemplateValue none() { return TemplateValue(None{}); }

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool is_undefined() const { return kind() == Kind::undefined; }
  bool is_none() const { return kind() == Kind::none; }
  bool is_number() const {
    const auto k = kind();
    return k == Kind::i64 || k == Kind::u64 || k == Kind::float64;
  }
  bool is_integer() const { return kind() == Kind::i64 || kind() == Kind::u64; }

  const bool* as_bool() const { return std::get_if<bool>(&storage_); }
  const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&storage_); }
  const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&storage_); }
  const double* as_double() const { return std::get_if<double>(&storage_); }
  const std::string* as_text() const { return std::get_if<std::string>(&storage_); }
  const List* as_list() const {
    auto* list = std::get_if<std::shared_ptr<const List>>(&storage_);
    return list ? list->get() : nullptr;
  }
  const Map* as_map() const {
    auto* map = std::get_if<std::shared_ptr<const Map>>(&storage_);
    return map ? map->get() : nullptr;
  }

  // The value of a map's key; undefined when absent or when this is no map.
  const TemplateValue* find(std::string_view key) const;

 private:
  std::variant<Undefined, None, bool, std::int64_t, std::uint64_t, double, std::string,
               std::shared_ptr<const List>, std::shared_ptr<const Map>>
      storage_;
};

// How messages name a kind: "undefined", "none", "boolean", "integer", "float",
// "text", "list", "map".
std::string_view template_kind_name(TemplateValue::Kind kind);

// Truth as conditions see it: undefined, none, false, zero, "" and empty
// containers are false.
bool template_truthy(const TemplateValue& value);

// Equality across kinds: numbers by value (1 == 1.0), text bytewise, lists and
// maps item by item; values of different kinds are unequal.
bool template_equal(const TemplateValue& a, const TemplateValue& b);

// How an append of a value's text went.
enum class TemplatePrint {
  ok,
  undefined,  // the value is, or a list or map holds, an undefined value
  too_large,  // the text would make `out` longer than the limit
};

// Appends the printed form: text as is, integers in decimal, floats in the
// shortest JSON form with a fraction or exponent, true/false, "none", "" for
// undefined, lists and maps as their JSON text. A list or map holding an
// undefined value has no JSON form. `limit` is the most `out` may hold: lists
// share their items, so a small value can print as a huge text, and the text
// is bounded while it is written. Unless ok, `out` is left as it was.
[[nodiscard]] TemplatePrint append_template_printed(std::string& out, const TemplateValue& value,
                                                    std::size_t limit);

// Appends compact JSON (keys ascending, non-ASCII kept raw, none as null), held
// to `limit` as above. Undefined when the value is or holds an undefined value.
[[nodiscard]] TemplatePrint append_template_json(std::string& out, const TemplateValue& value,
                                                 std::size_t limit);

}  // namespace kavo::util
