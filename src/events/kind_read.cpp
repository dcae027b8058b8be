// EventKind from JSON: an object with "type" (the kind name) and "data" (the
// payload) in either order among other, skipped keys, or the array [name, payload].
// When "type" comes first the payload is read straight from the text; when "data"
// comes first it must be held as a parsed value until the name is known.
#include "events/event_kind.hpp"
#include "events/payload_read.hpp"
#include "util/json/messages.hpp"
#include "util/json/read_rules.hpp"

namespace kavo::events {

namespace msg = util::json_messages;
using util::JsonReader;
using util::JsonReadError;
using util::JsonResult;

namespace {

constexpr std::string_view kExpectKind = "adjacently tagged enum EventKind";
constexpr std::string_view kTypeKey = "type";
constexpr std::string_view kDataKey = "data";

// Both ways of spelling the name end here. The unknown-variant error carries the full list of kind
// names and goes through r.fix at once, while the reader still stands just behind the name.
JsonResult<std::size_t> kind_named(JsonReader& r, std::string_view name) {
  if (auto index = kind_index_from_type_name(name)) return *index;
  return std::unexpected(r.fix(JsonReadError(msg::unknown_variant(name, kind_name_list()))));
}

// The kind name as a string, or as an object whose one key is the name and whose
// value is null.
JsonResult<std::size_t> read_kind_name(JsonReader& r) {
  const int c = r.skip_whitespace();
  // Running out of input is told apart from a wrong character, so a cut-off text gets the
  // end-of-input message.
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofWhileParsingValue));
  if (c == '"') {
    auto name = util::json_read::read_variant_name(r);
    if (!name) return std::unexpected(std::move(name.error()));
    return kind_named(r, *name);
  }
  if (c != '{') return std::unexpected(r.peek_error(msg::kExpectedSomeValue));
  // The depth is entered before the brace is eaten and given back at leave_nested once the null
  // has been read.
  if (auto depth = r.enter_nested(); !depth) return std::unexpected(std::move(depth.error()));
  r.eat();
  auto name = util::json_read::read_variant_name(r);
  if (!name) return std::unexpected(std::move(name.error()));
  auto index = kind_named(r, *name);
  if (!index) return index;
  if (auto colon = r.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
  const int v = r.skip_whitespace();
  if (v == -1) return std::unexpected(r.peek_error(msg::kEofWhileParsingValue));
  // Only null can start with n, so one peeked character is enough to turn away other values as a
  // type error before anything is consumed. The remaining letters are then matched as "ull".
  if (v != 'n') return std::unexpected(r.peek_invalid_type(msg::kExpectUnit));
  r.eat();
  if (auto ok = r.parse_ident("ull"); !ok) return std::unexpected(std::move(ok.error()));
  r.leave_nested();
  const int close = r.skip_whitespace();
  // Nothing but the closing brace may follow the null, so a second member fails at its comma.
  if (close == '}') {
    r.eat();
    return index;
  }
  if (close == -1) return std::unexpected(r.error(msg::kEofWhileParsingObject));
  return std::unexpected(r.error(msg::kExpectedSomeValue));
}

// Other is used only inside next_kind_key. Callers see Type, Data, or End once the object has no
// further key.
enum class KindKey { Type, Data, Other, End };

// The next "type" or "data" key (its colon consumed), skipping every other member.
JsonResult<KindKey> next_kind_key(JsonReader& r, bool& first) {
  // The flag first belongs to one object: object_body sets it once and hands the same variable to
  // each call, so next_key can tell the opening member from later ones.
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return KindKey::End;
    const KindKey which = **key == kTypeKey   ? KindKey::Type
                          : **key == kDataKey ? KindKey::Data
                                              : KindKey::Other;
    // The colon behind a returned key is still unread, and object_body parses it before reading
    // the value. For a skipped member both colon and value are consumed here.
    if (which != KindKey::Other) return which;
    if (auto colon = r.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
    if (auto skipped = r.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
  }
}

// Meant for Type and Data only; any other key would be reported as a duplicate "data".
JsonReadError key_error(KindKey key) {
  return JsonReadError(msg::duplicate_field(key == KindKey::Type ? kTypeKey : kDataKey));
}

// Takes over just behind the opening brace and leaves the closing one to from_json. It asks for a
// wanted key three times: the first decides the branch, the second must be the other key, and the
// third must be End.
JsonResult<EventKind> object_body(JsonReader& r) {
  bool first = true;
  auto key = next_kind_key(r, first);
  if (!key) return std::unexpected(std::move(key.error()));
  // With neither key present, the error names "type" as the missing field.
  if (*key == KindKey::End) return std::unexpected(JsonReadError(msg::missing_field(kTypeKey)));
  if (auto colon = r.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));

  std::optional<EventKind> kind;
  if (*key == KindKey::Type) {
    auto index = read_kind_name(r);
    if (!index) return std::unexpected(std::move(index.error()));
    auto next = next_kind_key(r, first);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == KindKey::End) return std::unexpected(JsonReadError(msg::missing_field(kDataKey)));
    // A repeated key is refused as soon as it is seen, before its colon and value are read.
    if (*next == KindKey::Type) return std::unexpected(key_error(KindKey::Type));
    if (auto colon = r.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
    auto payload = read_payload(*index, r);
    if (!payload) return payload;
    kind = std::move(*payload);
  } else {
    // The value is parsed whole without knowing the kind, so at this point only its JSON syntax is
    // checked. Whether its fields fit is decided by payload_from below.
    auto content = util::parse_json_value(r);
    if (!content) return std::unexpected(std::move(content.error()));
    auto next = next_kind_key(r, first);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == KindKey::End) return std::unexpected(JsonReadError(msg::missing_field(kTypeKey)));
    if (*next == KindKey::Data) return std::unexpected(key_error(KindKey::Data));
    if (auto colon = r.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
    auto index = read_kind_name(r);
    if (!index) return std::unexpected(std::move(index.error()));
    // Errors from the parsed payload have no place in the text; the caller reports
    // them where reading stands now, just behind the name.
    auto payload = payload_from(*index, *content);
    if (!payload) return payload;
    kind = std::move(*payload);
  }
  // Unknown members behind the pair are still skipped, but a further "type" or "data" is a
  // duplicate: type, data, type fails here on the third key.
  auto extra = next_kind_key(r, first);
  if (!extra) return std::unexpected(std::move(extra.error()));
  if (*extra != KindKey::End) return std::unexpected(key_error(*extra));
  // Both branches either returned an error or filled kind, so it holds a value here.
  return std::move(*kind);
}

// Order is fixed here, so the payload can be read straight from the text. An element after the
// payload is not looked for; end_array in from_json deals with what follows.
JsonResult<EventKind> array_body(JsonReader& r) {
  bool first = true;
  auto more = r.next_element(first);
  if (!more) return std::unexpected(std::move(more.error()));
  // The length reported is the number of elements found: 0 for an empty array, and 1 below for a
  // name without a payload.
  if (!*more) return std::unexpected(JsonReadError(msg::invalid_length(0, kExpectKind)));
  auto name = util::json_read::read_variant_name(r);
  if (!name) return std::unexpected(std::move(name.error()));
  auto index = kind_named(r, *name);
  if (!index) return std::unexpected(std::move(index.error()));
  more = r.next_element(first);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::unexpected(JsonReadError(msg::invalid_length(1, kExpectKind)));
  return read_payload(*index, r);
}

}  // namespace

// Chooses the body by the opening bracket, then closes with the matching end call. The bracket
// kept in c steers the body, the error settling and the end alike, so the three must agree.
JsonResult<EventKind> EventKind::from_json(JsonReader& r) {
  const int c = r.skip_whitespace();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofWhileParsingValue));
  if (c != '{' && c != '[') return std::unexpected(r.peek_invalid_type(kExpectKind));
  if (auto depth = r.enter_nested(); !depth) return std::unexpected(std::move(depth.error()));
  r.eat();
  auto kind = c == '{' ? object_body(r) : array_body(r);
  // Runs whether the body succeeded or failed, so the depth entered above is given back on both
  // paths.
  r.leave_nested();
  if (!kind) {
    if (c == '{') {
      r.settle_after_object_error();
    } else {
      r.settle_after_array_error();
    }
    // Missing-field, duplicate and length errors are built without the reader, so they pass
    // through fix here, after the settling step.
    return std::unexpected(r.fix(std::move(kind.error())));
  }
  auto end = c == '{' ? r.end_object() : r.end_array();
  if (!end) return std::unexpected(std::move(end.error()));
  return kind;
}

}  // namespace kavo::events
