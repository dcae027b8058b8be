/*
 * Walks a nlohmann value depth first and replays it as calls on a JsonWriter, which takes care of
 * commas, quoting and escapes. The text form runs the same walk on a writer of its own and moves
 * the buffer out.
 */
#include "util/json/value_text.hpp"

#include <nlohmann/json.hpp>

#include "util/json/float_text.hpp"

namespace kavo::util {

void write_json_value(JsonWriter& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object:
      out.begin_object();
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        out.key(key);
        write_json_value(out, member);
      }
      out.end_object();
      return;
    case Type::array:
      out.begin_array();
      for (const auto& item : value) write_json_value(out, item);
      out.end_array();
      return;
    case Type::string:
      out.string(value.get_ref<const std::string&>());
      return;
    case Type::boolean:
      out.boolean(value.get<bool>());
      return;
    case Type::number_integer:
      out.number(value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      out.number(value.get<std::uint64_t>());
      return;
    case Type::number_float:
      // JsonWriter::number takes integers alone, so the digits are made separately and put in
      // through raw, which still places the comma.
      out.raw(double_json_text(value.get<double>()));
      return;
    case Type::null:
    case Type::binary:
    case Type::discarded:
      // Binary and discarded values have no JSON form; null keeps the text well formed.
      out.null();
      return;
  }
}

std::string json_value_text(const nlohmann::json& value) {
  JsonWriter out;
  write_json_value(out, value);
  return std::move(out).take();
}

}  // namespace kavo::util
