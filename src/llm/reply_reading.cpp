/*
 * Walks JSON objects and arrays for the reply decoders, leaving the values to callbacks.
 * decode_document checks the bytes, runs the given decoder and turns its first error into text. In
 * between, read_object and read_array open a nesting level, call back once per known member or
 * element, and close the level again. The callbacks must consume exactly one value, since the walk
 * goes on from where they leave the shared reader.
 */
#include "llm/reply_reading.hpp"

#include <limits>

#include "util/json/messages.hpp"
#include "util/json/read_rules.hpp"
#include "util/text/utf8.hpp"

namespace kavo::llm::reply {
namespace msg = util::json_messages;

namespace {

JsonResult<void> enter(JsonReader& in, int bracket, std::string_view expected) {
  if (in.skip_whitespace() != bracket) return std::unexpected(in.peek_invalid_type(expected));
  // The depth is checked before the bracket is consumed. Each successful entry is paired with a
  // leave_nested in the caller.
  if (auto depth = in.enter_nested(); !depth) return depth;
  in.eat();
  return {};
}

}  // namespace

JsonResult<bool> take_null(JsonReader& in) {
  // An `n` commits to null: `nul` is an error, not a false.
  if (in.skip_whitespace() != 'n') return false;
  in.eat();
  if (auto ok = in.parse_ident("ull"); !ok) return std::unexpected(ok.error());
  return true;
}

// The names are kept as views, so their text must outlive this object. Names beyond kMaxFields are
// ignored.
Fields::Fields(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (count_ < kMaxFields) names_[count_++] = name;
}

std::size_t Fields::index_of(std::string_view name) const {
  for (std::size_t index = 0; index < count_; ++index)
    if (names_[index] == name) return index;
  return kUnknown;
}

JsonResult<void> read_object(JsonReader& in, Fields& fields,
                             std::initializer_list<std::size_t> required,
                             const MemberReader& on_member) {
  if (auto ok = enter(in, '{', msg::kExpectMap); !ok) return ok;
  bool first = true;
  while (true) {
    auto key = in.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::size_t index = fields.index_of(**key);
    // The check covers known keys only; an unknown key may repeat.
    if (index != Fields::kUnknown && fields.seen(index))
      return std::unexpected(in.fix(util::JsonReadError(msg::duplicate_field(fields.name(index)))));
    if (auto ok = in.parse_colon(); !ok) return ok;
    if (index == Fields::kUnknown) {
      if (auto ok = in.skip_value(); !ok) return ok;
      continue;
    }
    // Marked whatever the value is, so a null satisfies `required` and also counts towards a
    // duplicate.
    fields.mark(index);
    if (auto ok = on_member(index); !ok) return ok;
  }
  in.leave_nested();
  if (auto ok = in.end_object(); !ok) return ok;
  // The first missing index in the order of `required` is the one reported.
  for (std::size_t index : required)
    if (!fields.seen(index))
      return std::unexpected(in.fix(util::JsonReadError(msg::missing_field(fields.name(index)))));
  return {};
}

JsonResult<void> read_array(JsonReader& in, const std::function<JsonResult<void>()>& on_element) {
  if (auto ok = enter(in, '[', msg::kExpectSequence); !ok) return ok;
  bool first = true;
  while (true) {
    auto more = in.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto ok = on_element(); !ok) return ok;
  }
  in.leave_nested();
  return in.end_array();
}

std::optional<std::string> decode_document(
    std::string_view body, const std::function<JsonResult<void>(JsonReader&)>& read) {
  // Strings that are skipped are not decoded, so the bytes are checked as a whole.
  if (!util::is_valid_utf8(body)) return std::string("reply body is not valid UTF-8");
  JsonReader in(body);
  auto ok = read(in);
  if (ok) ok = in.end_document();
  if (ok) return std::nullopt;
  auto error = ok.error();
  // The reader still stands where decoding stopped, so its position is passed on before the text
  // is made.
  error.place(in.position());
  return error.display();
}

}  // namespace kavo::llm::reply
