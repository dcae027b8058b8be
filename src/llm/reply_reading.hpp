// Small typed readers over the JSON pull reader, shared by both reply decoders:
// strings, 32-bit counts, optional and free-form values, and the walk over an
// object's members with repeated and missing keys reported in the JSON layer's
// wording.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json/messages.hpp"
#include "util/json/read_rules.hpp"
#include "util/json/reader.hpp"

namespace kavo::llm::reply {

using util::JsonReader;
using util::JsonResult;

using util::json_read::read_string;

[[nodiscard]] inline JsonResult<std::uint32_t> read_u32(JsonReader& in) {
  return util::json_read::read_uint<std::uint32_t>(in, util::json_messages::kExpectU32);
}

// True (and the null consumed) when the next value is null.
[[nodiscard]] JsonResult<bool> take_null(JsonReader& in);

// The members an object reader knows, by name; each may occur once.
class Fields {
 public:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  static constexpr std::size_t kMaxFields = 8;

  // At most kMaxFields names (the wire records have fewer).
  Fields(std::initializer_list<std::string_view> names);

  std::size_t index_of(std::string_view name) const;
  bool seen(std::size_t index) const { return (seen_ >> index) & 1u; }
  void mark(std::size_t index) { seen_ |= 1u << index; }
  std::string_view name(std::size_t index) const { return names_[index]; }

 private:
  std::array<std::string_view, kMaxFields> names_{};
  std::size_t count_ = 0;
  unsigned seen_ = 0;
};

// Walks the object that starts at the reader. For a known key `on_member` reads
// its value (the reader stands after the colon); unknown keys are skipped; a known
// key that comes twice is "duplicate field `{}`". `required` names the fields that
// must have been seen ("missing field `{}`", reported behind the object).
using MemberReader = std::function<JsonResult<void>(std::size_t index)>;
[[nodiscard]] JsonResult<void> read_object(JsonReader& in, Fields& fields,
                                           std::initializer_list<std::size_t> required,
                                           const MemberReader& on_member);

// Walks the array that starts at the reader; the reader stands on each element.
[[nodiscard]] JsonResult<void> read_array(JsonReader& in,
                                          const std::function<JsonResult<void>()>& on_element);

// Runs a whole-document decoder: nothing but blanks may follow the value. Null
// when it succeeded, or the failure's description.
[[nodiscard]] std::optional<std::string> decode_document(
    std::string_view body, const std::function<JsonResult<void>(JsonReader&)>& read);

}  // namespace kavo::llm::reply
