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
  if (in.skip_whitespace() != 'n') return false;
  in.eat();
  if (auto ok = in.parse_ident("ull"); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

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
    default: {
      auto value = util::read_json_value(in);
      if (!value) return std::unexpected(std::move(value.error()));
      (member == Id ? request.id : request.params) = std::move(*value);
      return {};
    }
  }
}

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
  util::write_json_value(out, response.id);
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

RpcResponse result_response(nlohmann::json id, SharedJson result) {
  return RpcResponse{std::move(id), std::move(result), std::nullopt};
}

RpcResponse error_response(nlohmann::json id, RpcError error) {
  return RpcResponse{std::move(id), nullptr, std::move(error)};
}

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

std::string wire_text(const WireMessage& message) {
  util::JsonWriter out(256);
  std::visit(
      [&out](const auto& m) {
        using M = std::decay_t<decltype(m)>;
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
  line.push_back('\n');
  return line;
}

}  // namespace kavo::mcp_server
