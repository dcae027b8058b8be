/*
 * Reads JSON-RPC lines from the client and writes the server's own. Reading streams over the text
 * with one JsonReader instead of parsing the whole line first, because the spelling of numbers
 * must be cut out of the source by offset. A request is filled member by member, while
 * params_member_text walks the same line again for a single value. Writing goes through wire_text,
 * which picks the layout by the message's type and ends the line.
 */
#include "mcp_server/wire.hpp"

#include <array>
#include <utility>

#include "util/json/messages.hpp"
#include "util/json/read_rules.hpp"
#include "util/json/reader.hpp"
#include "util/json/value_read.hpp"
#include "util/json/value_text.hpp"
#include "util/json/writer.hpp"

namespace kavo::mcp_server {
namespace {

using util::JsonReader;
using util::JsonReadError;
namespace msg = util::json_messages;

// The enumerators index kMembers and the `seen` flags, so their order must match the names below.
// MemberCount doubles as the answer for an unknown key.
enum Member : std::size_t { JsonRpc, Id, Method, Params, MemberCount };
constexpr std::array<std::string_view, MemberCount> kMembers = {"jsonrpc", "id", "method",
                                                                "params"};

std::size_t member_index(std::string_view key) {
  for (std::size_t i = 0; i < kMembers.size(); ++i)
    if (kMembers[i] == key) return i;
  return MemberCount;
}

// True (and the null consumed) when the next value is null.
util::JsonResult<bool> take_null(JsonReader& in) {
  // The first byte decides, as no other JSON value starts with n. When the answer is false, only
  // blanks have been passed and the value is still there to read.
  if (in.skip_whitespace() != 'n') return false;
  in.eat();
  if (auto ok = in.parse_ident("ull"); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

// Null leaves an optional member empty. `method` is kept out of that rule, so a null there goes on
// to read_string and fails as a wrong type.
util::JsonResult<void> read_member(JsonReader& in, std::size_t member, RpcRequest& request) {
  if (member != Method) {
    auto null = take_null(in);
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return {};
  }
  switch (member) {
    case JsonRpc: {
      auto text = util::json_read::read_string(in);
      if (!text) return std::unexpected(std::move(text.error()));
      request.jsonrpc = std::move(*text);
      return {};
    }
    case Method: {
      auto text = util::json_read::read_string(in);
      if (!text) return std::unexpected(std::move(text.error()));
      request.method = std::move(*text);
      return {};
    }
    case Id: {
      // take_null has already passed the blanks, so the slice starts at the value's first byte: an
      // id written as `1e2` is kept as exactly those three characters.
      const std::size_t start = in.offset();
      auto value = util::read_json_value(in);
      if (!value) return std::unexpected(std::move(value.error()));
      // A number keeps the digits the client wrote: a parsed value would turn
      // 18446744073709551616 into a float and -0 into -0.0.
      request.id_text = value->is_number()
                            ? JsonText::verbatim(in.text().substr(start, in.offset() - start))
                            : JsonText(*value);
      // Moved last, because the text above is still made from the value.
      request.id = std::move(*value);
      return {};
    }
    // Only Params is left here; unknown keys are skipped by the caller.
    default: {
      auto value = util::read_json_value(in);
      if (!value) return std::unexpected(std::move(value.error()));
      request.params = std::move(*value);
      return {};
    }
  }
}

// The value at the reader as compact text, a number with the digits written.
util::JsonResult<JsonText> value_text(JsonReader& in) {
  // Blanks must go before the offset is taken, or they would end up in the verbatim number.
  in.skip_whitespace();
  const std::size_t start = in.offset();
  auto value = util::read_json_value(in);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_number()) return JsonText::verbatim(in.text().substr(start, in.offset() - start));
  return JsonText(*value);
}

// Moves the reader onto the value of `key` in the object at the reader (the
// first one: the envelope's keys are never repeated); false when there is none.
util::JsonResult<bool> enter_member(JsonReader& in, std::string_view key) {
  // On true the reader stays inside the object, one nesting level deeper and just past the colon.
  // The level is not left again, so this suits a reader that is dropped after the lookup.
  if (in.skip_whitespace() != '{') return false;
  if (auto depth = in.enter_nested(); !depth) return std::unexpected(std::move(depth.error()));
  in.eat();
  bool first = true;
  for (;;) {
    auto next = in.next_key(first);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return false;
    const bool found = **next == key;
    if (auto colon = in.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
    if (found) return true;
    if (auto skipped = in.skip_value(); !skipped)
      return std::unexpected(std::move(skipped.error()));
  }
}

// Takes the members in any order and leaves the reader just after the object, so the caller still
// has to check for trailing text.
util::JsonResult<RpcRequest> read_request_object(JsonReader& in) {
  if (in.skip_whitespace() != '{')
    return std::unexpected(in.peek_invalid_type("struct RpcRequest"));
  if (auto depth = in.enter_nested(); !depth) return std::unexpected(std::move(depth.error()));
  in.eat();
  RpcRequest request;
  std::array<bool, MemberCount> seen{};
  bool first = true;
  for (;;) {
    auto key = in.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const std::size_t member = member_index(**key);
    // The flag records the key and not its value, so `"id":null` followed by `"id":1` is a
    // duplicate too. Unknown keys may repeat.
    if (member < MemberCount && seen[member])
      return std::unexpected(in.error(msg::duplicate_field(kMembers[member])));
    if (auto colon = in.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
    if (member == MemberCount) {
      if (auto skipped = in.skip_value(); !skipped)
        return std::unexpected(std::move(skipped.error()));
      continue;
    }
    seen[member] = true;
    if (auto read = read_member(in, member, request); !read)
      return std::unexpected(in.fix(std::move(read.error())));
  }
  in.leave_nested();
  // Only `method` is required. Without an id the request still reads well, and is_request() then
  // returns false.
  if (!seen[Method]) return std::unexpected(in.error(msg::missing_field("method")));
  if (auto end = in.end_object(); !end) return std::unexpected(std::move(end.error()));
  return request;
}

void write_error(util::JsonWriter& out, const RpcError& error) {
  out.begin_object().key("code").number(error.code).key("message").string(error.message);
  if (error.data) {
    out.key("data");
    util::write_json_value(out, *error.data);
  }
  out.end_object();
}

void write_response(util::JsonWriter& out, const RpcResponse& response) {
  out.begin_object().key("jsonrpc").string("2.0").key("id");
  // The id is JSON text already, with its quotes if it is a string; writing it through string()
  // would quote it a second time.
  out.raw(response.id.text);
  // This tests the pointer and not the value: a shared JSON null is still written as
  // `"result":null`.
  if (response.result) {
    out.key("result");
    util::write_json_value(out, *response.result);
  }
  if (response.error) {
    out.key("error");
    write_error(out, *response.error);
  }
  out.end_object();
}

}  // namespace

// The Compact wrapper selects the private constructor. A bare std::string would match the
// converting template instead and be encoded again as a JSON string.
JsonText::Compact JsonText::compact_text(const nlohmann::json& value) {
  util::JsonWriter out(16);
  util::write_json_value(out, value);
  return Compact{std::move(out).take()};
}

// The bytes are copied, so the result may outlive the line they were cut from. Nothing is parsed
// or checked here.
JsonText JsonText::verbatim(std::string_view json) {
  return JsonText(Compact{std::string(json)});
}

RpcResponse result_response(JsonText id, SharedJson result) {
  return RpcResponse{std::move(id), std::move(result), std::nullopt};
}

RpcResponse error_response(JsonText id, RpcError error) {
  return RpcResponse{std::move(id), nullptr, std::move(error)};
}

// end_document makes the object the whole text, so a second value after the closing brace is an
// error.
util::JsonResult<RpcRequest> read_rpc_request(std::string_view text) {
  JsonReader in(text);
  auto request = read_request_object(in);
  if (!request) return std::unexpected(in.fix(std::move(request.error())));
  if (auto end = in.end_document(); !end) return std::unexpected(std::move(end.error()));
  return request;
}

util::JsonResult<nlohmann::json> parse_wire_json(std::string_view text) {
  JsonReader in(text);
  auto value = util::read_json_value(in);
  if (!value) return std::unexpected(in.fix(std::move(value.error())));
  if (auto end = in.end_document(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// Works on the line because a parsed value has lost the digits. A read error on the way gives
// none, and reading stops at the end of `params`, so the rest of the line is not looked at. A null
// member yields the text `null`, not none.
std::optional<JsonText> params_member_text(std::string_view line, std::string_view key) {
  JsonReader in(line);
  auto params = enter_member(in, "params");
  if (!params || !*params || in.skip_whitespace() != '{') return std::nullopt;
  if (!in.enter_nested()) return std::nullopt;
  in.eat();
  std::optional<JsonText> found;
  bool first = true;
  for (;;) {
    auto next = in.next_key(first);
    if (!next) return std::nullopt;
    // Returning only at the closing brace lets a later duplicate win: `{"a":1,"a":2}` gives 2 for
    // `a`. It also means that a broken member after a match gives none.
    if (!*next) return found;
    const bool wanted = **next == key;
    if (!in.parse_colon()) return std::nullopt;
    if (wanted) {
      auto text = value_text(in);
      if (!text) return std::nullopt;
      found = std::move(*text);
    } else if (!in.skip_value()) {
      return std::nullopt;
    }
  }
}

std::string wire_text(const WireMessage& message) {
  util::JsonWriter out(256);
  std::visit(
      [&out](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // The branches must be chosen at compile time, as the records differ: a response's id is
        // ready JSON text, a server request's id is a plain string that needs quoting, and a
        // notification has none.
        if constexpr (std::is_same_v<M, RpcResponse>) {
          write_response(out, m);
        } else if constexpr (std::is_same_v<M, ServerRequest>) {
          out.begin_object().key("id").string(m.id).key("jsonrpc").string("2.0");
          out.key("method").string(m.method).key("params");
          util::write_json_value(out, m.params);
          out.end_object();
        } else {
          out.begin_object().key("jsonrpc").string("2.0").key("method").string(m.method);
          out.key("params");
          util::write_json_value(out, m.params);
          out.end_object();
        }
      },
      message);
  std::string line = std::move(out).take();
  // JSON strings escape their line feeds, so this byte marks the end of the message for the peer.
  line.push_back('\n');
  return line;
}

}  // namespace kavo::mcp_server
