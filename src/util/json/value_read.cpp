/*
 * Builds a nlohmann value tree by recursive descent over a JsonReader, which holds the position in
 * the text and the nesting count. The first byte after the blanks picks the branch: containers
 * recurse once per member or element, scalars are taken straight from the reader. An error at any
 * depth is handed up as it is and the containers built so far are dropped. The whole-document
 * entry adds the demand that the text ends after the value.
 */
#include "util/json/value_read.hpp"

#include "util/json/messages.hpp"

namespace kavo::util {
namespace msg = json_messages;

namespace {

bool starts_number(int c) {
  return c == '-' || (c >= '0' && c <= '9');
}

// Checks the nesting limit before eating the bracket, so a refused container is reported with the
// reader still on it. A successful call must be matched by leave_nested once the members are read.
JsonResult<void> enter(JsonReader& in, int bracket, std::string_view expected) {
  if (in.skip_whitespace() != bracket) return std::unexpected(in.peek_invalid_type(expected));
  if (auto depth = in.enter_nested(); !depth) return depth;
  in.eat();
  return {};
}

}  // namespace

JsonResult<nlohmann::json> read_json_value(JsonReader& in) {
  const int c = in.skip_whitespace();
  if (c == '{') {
    nlohmann::json object = nlohmann::json::object();
    if (auto ok = enter(in, '{', msg::kExpectMap); !ok) return std::unexpected(ok.error());
    bool first = true;
    while (true) {
      auto key = in.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::string name(**key);
      if (auto ok = in.parse_colon(); !ok) return std::unexpected(ok.error());
      auto member = read_json_value(in);
      if (!member) return member;
      // Assigning through operator[] lets a later duplicate win: {"a":1,"a":2} ends as {"a":2}.
      object[std::move(name)] = std::move(*member);
    }
    in.leave_nested();
    if (auto ok = in.end_object(); !ok) return std::unexpected(ok.error());
    return object;
  }
  if (c == '[') {
    nlohmann::json array = nlohmann::json::array();
    if (auto ok = enter(in, '[', msg::kExpectSequence); !ok) return std::unexpected(ok.error());
    bool first = true;
    while (true) {
      auto more = in.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto item = read_json_value(in);
      if (!item) return item;
      array.push_back(std::move(*item));
    }
    in.leave_nested();
    if (auto ok = in.end_array(); !ok) return std::unexpected(ok.error());
    return array;
  }
  // Scalars are read straight from the bytes: a token would also work out its
  // line and column, which costs a walk from the start of the text each time.
  switch (c) {
    case '"': {
      in.eat();
      auto text = in.parse_string();
      if (!text) return std::unexpected(text.error());
      return nlohmann::json(std::string(*text));
    }
    case 't':
    case 'f':
    case 'n': {
      in.eat();
      // The first letter is already eaten, so just the rest of the word is matched: after 't'
      // comes "rue".
      auto ok = in.parse_ident(c == 't' ? "rue" : c == 'f' ? "alse" : "ull");
      if (!ok) return std::unexpected(ok.error());
      return c == 'n' ? nlohmann::json(nullptr) : nlohmann::json(c == 't');
    }
    case -1:
      return std::unexpected(in.peek_error(msg::kEofWhileParsingValue));
    default:
      break;
  }
  if (!starts_number(c)) return std::unexpected(in.peek_error(msg::kExpectedSomeValue));
  auto number = in.parse_number();
  if (!number) return std::unexpected(number.error());
  // The kind tells which field holds the number, and each is passed on in its own type, so
  // integers do not go through a double.
  switch (number->kind) {
    case JsonNumber::Kind::Unsigned:
      return nlohmann::json(number->u);
    case JsonNumber::Kind::Negative:
      return nlohmann::json(number->i);
    case JsonNumber::Kind::Float:
      return nlohmann::json(number->f);
  }
  return std::unexpected(in.peek_error(msg::kExpectedSomeValue));
}

JsonResult<nlohmann::json> read_json_document(std::string_view text) {
  JsonReader in(text);
  auto value = read_json_value(in);
  if (!value) return value;
  // Text such as "1 2" reads its first value without error and is refused here.
  if (auto end = in.end_document(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

}  // namespace kavo::util
