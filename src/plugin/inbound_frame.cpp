/*
 * Reads one JSON-RPC message from the peer into a frame, or gives nothing at all if some part
 * breaks the rules. The members are read in the order they arrive, and the id is set aside until
 * the object has ended, because its meaning depends on whether a `method` was present. With a
 * method the id is kept as text; without one it must be an unsigned number.
 */
#include "plugin/inbound_frame.hpp"

#include <array>

#include "util/json/read_rules.hpp"
#include "util/json/reader.hpp"
#include "util/json/value_read.hpp"

namespace kavo::plugin {
namespace {

using util::JsonReader;

// Same order as kMembers, since member_index turns a position there into an enumerator.
// MemberCount stands for an unknown key.
enum Member : std::size_t { JsonRpc, Id, Method, Params, Result, Error, MemberCount };
constexpr std::array<std::string_view, MemberCount> kMembers = {"jsonrpc", "id",     "method",
                                                                "params",  "result", "error"};

std::size_t member_index(std::string_view key) {
  for (std::size_t i = 0; i < kMembers.size(); ++i)
    if (kMembers[i] == key) return i;
  return MemberCount;
}

// True (and the null consumed) when the next value is null.
bool take_null(JsonReader& in) {
  if (in.skip_whitespace() != 'n') return false;
  in.eat();
  return static_cast<bool>(in.parse_ident("ull"));
}

// What an id was written as; requests from the peer may use any string or number,
// replies only an unsigned 64-bit integer.
struct IdSeen {
  std::optional<std::uint64_t> unsigned_value;
  std::string text;
};

// Keeps the id as written, a string with its quotes and escapes. The id `7` gives the text `7` and
// the unsigned value 7, while `-1` and `"7"` give text alone. Other kinds of value are refused.
std::optional<IdSeen> read_id(JsonReader& in) {
  const int c = in.skip_whitespace();
  // Taken after the blanks are skipped, so the text begins with the id's first character.
  const std::size_t start = in.offset();
  IdSeen seen;
  if (c == '"') {
    in.eat();
    if (!in.ignore_string()) return std::nullopt;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    auto number = in.parse_number();
    if (!number) return std::nullopt;
    if (number->kind == util::JsonNumber::Kind::Unsigned) seen.unsigned_value = number->u;
  } else {
    return std::nullopt;
  }
  seen.text = std::string(in.text().substr(start, in.offset() - start));
  return seen;
}

// Needs one `code` and one `message`, in any order. Unknown keys are skipped, but a repeat of a
// known one rejects the error and with it the whole frame.
std::optional<InboundRpcError> read_error(JsonReader& in) {
  if (in.skip_whitespace() != '{' || !in.enter_nested()) return std::nullopt;
  in.eat();
  InboundRpcError error;
  bool has_code = false, has_message = false, has_data = false;
  bool first = true;
  for (;;) {
    auto key = in.next_key(first);
    if (!key) return std::nullopt;
    if (!*key) break;
    const std::string name(**key);
    if (!in.parse_colon()) return std::nullopt;
    if (name == "code") {
      if (has_code) return std::nullopt;
      auto code = util::json_read::read_i64(in);
      if (!code) return std::nullopt;
      error.code = *code, has_code = true;
    } else if (name == "message") {
      if (has_message) return std::nullopt;
      auto message = util::json_read::read_string(in);
      if (!message) return std::nullopt;
      error.message = std::move(*message), has_message = true;
    } else if (name == "data") {
      if (has_data) return std::nullopt;
      has_data = true;
      auto data = util::read_json_value(in);
      if (!data) return std::nullopt;
      // Null data is the same as none, though it still counts as seen for the duplicate check.
      if (!data->is_null()) error.data = std::move(*data);
    } else if (!in.skip_value()) {
      return std::nullopt;
    }
  }
  in.leave_nested();
  if (!in.end_object() || !has_code || !has_message) return std::nullopt;
  return error;
}

}  // namespace

// No member is required, so `{}` gives a frame with nothing set; the caller has to look at which
// fields are filled.
std::optional<InboundFrame> parse_inbound_frame(std::string_view text) {
  JsonReader in(text);
  if (in.skip_whitespace() != '{' || !in.enter_nested()) return std::nullopt;
  in.eat();
  InboundFrame frame;
  std::optional<IdSeen> id;
  std::array<bool, MemberCount> seen{};
  bool first = true;
  for (;;) {
    auto key = in.next_key(first);
    if (!key) return std::nullopt;
    if (!*key) break;
    const std::size_t member = member_index(**key);
    if (!in.parse_colon()) return std::nullopt;
    if (member == MemberCount) {
      if (!in.skip_value()) return std::nullopt;
      continue;
    }
    // Comes before the null test, so a member given first as null and then with a value is still a
    // duplicate.
    if (seen[member]) return std::nullopt;
    seen[member] = true;
    // These two are checked for syntax only and leave no trace in the frame, so a caller that
    // needs `params` must get them from the text.
    if (member == JsonRpc || member == Params) {
      if (!in.skip_value()) return std::nullopt;
      continue;
    }
    // Null leaves the field empty: `{"id":1,"result":null}` becomes a frame with id 1 and neither
    // result nor error.
    if (take_null(in)) continue;
    switch (member) {
      case Id:
        id = read_id(in);
        if (!id) return std::nullopt;
        break;
      case Method: {
        auto method = util::json_read::read_string(in);
        if (!method) return std::nullopt;
        frame.method = std::move(*method);
        break;
      }
      case Result: {
        auto result = util::read_json_value(in);
        if (!result) return std::nullopt;
        frame.result = std::move(*result);
        break;
      }
      case Error:
        frame.error = read_error(in);
        if (!frame.error) return std::nullopt;
        break;
      default:
        break;
    }
  }
  in.leave_nested();
  if (!in.end_object() || !in.end_document()) return std::nullopt;
  // Decided after the loop because `id` may come before `method`. A frame fills request_id_text or
  // id, never both.
  if (id) {
    if (frame.method) {
      frame.request_id_text = std::move(id->text);
    } else if (id->unsigned_value) {
      frame.id = id->unsigned_value;
    } else {
      // A reply whose id is a string or a negative number is refused.
      return std::nullopt;
    }
  }
  return frame;
}

}  // namespace kavo::plugin
