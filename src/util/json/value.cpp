/*
 * Builds a `JsonValue` tree from JSON text and words its description for error messages.
 * `parse_json_value` picks a branch by the first byte after blanks; arrays and objects go to
 * helpers that call it again for each element or member. The native stack therefore grows with
 * nesting, and `enter_nested` is what bounds it. The first error is handed up unchanged and the
 * partly built tree is dropped.
 */
#include "util/json/value.hpp"

#include "util/json/messages.hpp"

namespace kavo::util {

namespace msg = json_messages;

// Uses the same wording helpers as `JsonReader::peek_invalid_type`, so a held value and one still
// in the text are described alike. `std::visit` needs a call for each alternative of `Storage`.
std::string JsonValue::describe() const {
  struct Describe {
    std::string operator()(Null) const { return std::string(msg::kDescribeNull); }
    std::string operator()(bool b) const { return msg::describe_boolean(b); }
    std::string operator()(const JsonNumber& n) const { return n.describe(); }
    std::string operator()(const std::string& s) const { return msg::describe_string(s); }
    std::string operator()(const Array&) const { return std::string(msg::kDescribeSequence); }
    std::string operator()(const Object&) const { return std::string(msg::kDescribeMap); }
  };
  return std::visit(Describe{}, storage_);
}

namespace {

JsonResult<JsonValue> parse_array(JsonReader& reader) {
  // Called before the bracket is eaten, so a recursion error is reported at the bracket's own
  // column.
  if (auto depth = reader.enter_nested(); !depth) return std::unexpected(depth.error());
  reader.eat();
  JsonValue::Array items;
  bool first = true;
  for (;;) {
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(more.error());
    // The `]` is still unread at this point; `end_array` consumes it below.
    if (!*more) break;
    auto item = parse_json_value(reader);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  reader.leave_nested();
  if (auto end = reader.end_array(); !end) return std::unexpected(end.error());
  return JsonValue(std::move(items));
}

JsonResult<JsonValue> parse_object(JsonReader& reader) {
  if (auto depth = reader.enter_nested(); !depth) return std::unexpected(depth.error());
  reader.eat();
  JsonValue::Object members;
  bool first = true;
  for (;;) {
    auto key = reader.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // Copied now because the key's view lasts only until the next string is read, and the value
    // may contain strings.
    std::string name(**key);
    if (auto colon = reader.parse_colon(); !colon) return std::unexpected(colon.error());
    auto value = parse_json_value(reader);
    if (!value) return std::unexpected(value.error());
    // Appended without looking for an equal name, which is what keeps order and repeats.
    members.emplace_back(std::move(name), std::move(*value));
  }
  reader.leave_nested();
  if (auto end = reader.end_object(); !end) return std::unexpected(end.error());
  return JsonValue(std::move(members));
}

}  // namespace

JsonResult<JsonValue> parse_json_value(JsonReader& reader) {
  const int c = reader.skip_whitespace();
  switch (c) {
    case -1:
      return std::unexpected(reader.peek_error(msg::kEofWhileParsingValue));
    case '[':
      return parse_array(reader);
    case '{':
      return parse_object(reader);
    case '"': {
      reader.eat();
      auto text = reader.parse_string();
      if (!text) return std::unexpected(text.error());
      return JsonValue(std::string(*text));
    }
    case 'n':
    case 't':
    case 'f': {
      reader.eat();
      auto ok = reader.parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
      if (!ok) return std::unexpected(ok.error());
      // A default-constructed value holds `Null`, the first alternative of `Storage`.
      if (c == 'n') return JsonValue();
      return JsonValue(c == 't');
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto number = reader.parse_number();
        if (!number) return std::unexpected(number.error());
        return JsonValue(*number);
      }
      return std::unexpected(reader.peek_error(msg::kExpectedSomeValue));
  }
}

// The result owns its strings, so `text` need only live for the call.
JsonResult<JsonValue> parse_json_value(std::string_view text) {
  JsonReader reader(text);
  auto value = parse_json_value(reader);
  if (!value) return value;
  // Refuses anything but blanks after the value: `1 2` fails at column 3.
  if (auto end = reader.end_document(); !end) return std::unexpected(end.error());
  return value;
}

}  // namespace kavo::util
