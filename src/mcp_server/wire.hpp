// The JSON-RPC records of the MCP server's wire: what a client's line is read
// into, and the three kinds of line the server writes. Values inside `result`
// and `params` are JSON values whose objects keep their keys in ascending byte
// order; every line is compact JSON text and one line feed.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/json/error.hpp"

namespace kavo::mcp_server {

// A result or params value, shared rather than copied: a tool list can be large
// and is built once.
using SharedJson = std::shared_ptr<const nlohmann::json>;

[[nodiscard]] inline SharedJson share_json(nlohmann::json value) {
  return std::make_shared<const nlohmann::json>(std::move(value));
}

// A JSON value as compact text, written onto the wire unchanged. Request ids
// travel this way: a client matching answers by id must get back the very
// text it sent (`18446744073709551616`, `-0`, `1e2`), which no round trip
// through a parsed value keeps.
struct JsonText {
  std::string text = "null";

  JsonText() = default;
  // Compact text of a value built here (a number, a text, null, ...).
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, JsonText> &&
             std::constructible_from<nlohmann::json, T>)
  JsonText(T&& value)  // NOLINT(google-explicit-constructor)
      : JsonText(compact_text(nlohmann::json(std::forward<T>(value)))) {}
  // `json` must be one compact JSON value, as read off the wire.
  [[nodiscard]] static JsonText verbatim(std::string_view json);

 private:
  struct Compact {
    std::string text;
  };
  explicit JsonText(Compact compact) : text(std::move(compact.text)) {}
  static Compact compact_text(const nlohmann::json& value);
};

struct RpcRequest {
  std::optional<std::string> jsonrpc;  // null counts as absent
  std::optional<nlohmann::json> id;    // null counts as absent
  std::string method;
  std::optional<nlohmann::json> params;  // null counts as absent
  JsonText id_text;                      // the id as the client wrote it

  bool is_request() const { return id.has_value(); }
};

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};

struct RpcResponse {
  JsonText id;        // null when the request could not be read
  SharedJson result;  // exactly one of result and error is set
  std::optional<RpcError> error;
};

struct ServerRequest {
  std::string id;  // "kavo-srv-{n}", written as a JSON string
  std::string method;
  nlohmann::json params;
};

struct Notification {
  std::string method;
  nlohmann::json params;
};

using WireMessage = std::variant<RpcResponse, ServerRequest, Notification>;

[[nodiscard]] RpcResponse result_response(JsonText id, SharedJson result);
[[nodiscard]] RpcResponse error_response(JsonText id, RpcError error);

// Reads an object that holds `method` into a request. Keys other than the four
// are skipped; an envelope member given twice, a `method` that is not text, or
// a `jsonrpc` that is neither text nor null fails with the reader's message and
// position.
[[nodiscard]] util::JsonResult<RpcRequest> read_rpc_request(std::string_view text);

// One whole JSON value with nothing but blanks around it, under the reader's
// nesting limit; a repeated key keeps its last value.
[[nodiscard]] util::JsonResult<nlohmann::json> parse_wire_json(std::string_view text);

// The text of member `key` of the `params` object of the request or
// notification `line`, numbers with their digits as written (as `id_text`);
// none when `params` is not an object or lacks the member. A repeated key
// keeps its last value, as parse_wire_json reads it.
[[nodiscard]] std::optional<JsonText> params_member_text(std::string_view line,
                                                         std::string_view key);

// The line a message is written as, "\n" included.
[[nodiscard]] std::string wire_text(const WireMessage& message);

}  // namespace kavo::mcp_server
