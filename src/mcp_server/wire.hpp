// The JSON-RPC records of the MCP server's wire: what a client's line is read
// into, and the three kinds of line the server writes. Values inside `result`
// and `params` are JSON values whose objects keep their keys in ascending byte
// order; every line is compact JSON text and one line feed.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/json/error.hpp"

namespace kavo::mcp_server {

// A result or params value, shared rather than copied: a tool list can be large
// and is built once.
using SharedJson = std::shared_ptr<const nlohmann::json>;

[[nodiscard]] inline SharedJson share_json(nlohmann::json value) {
  return std::make_shared<const nlohmann::json>(std::move(value));
}

struct RpcRequest {
  std::optional<std::string> jsonrpc;  // null counts as absent
  std::optional<nlohmann::json> id;    // null counts as absent
  std::string method;
  std::optional<nlohmann::json> params;  // null counts as absent

  bool is_request() const { return id.has_value(); }
};

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};

struct RpcResponse {
  nlohmann::json id;  // null when the request could not be read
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

[[nodiscard]] RpcResponse result_response(nlohmann::json id, SharedJson result);
[[nodiscard]] RpcResponse error_response(nlohmann::json id, RpcError error);

// Reads an object that holds `method` into a request. Keys other than the four
// are skipped; an envelope member given twice, a `method` that is not text, or
// a `jsonrpc` that is neither text nor null fails with the reader's message and
// position.
[[nodiscard]] util::JsonResult<RpcRequest> read_rpc_request(std::string_view text);

// One whole JSON value with nothing but blanks around it, under the reader's
// nesting limit; a repeated key keeps its last value.
[[nodiscard]] util::JsonResult<nlohmann::json> parse_wire_json(std::string_view text);

// The line a message is written as, "\n" included.
[[nodiscard]] std::string wire_text(const WireMessage& message);

}  // namespace kavo::mcp_server
