// One line read from a JSON-RPC peer, parsed as a reply to one of our requests or
// as a message the peer started itself (a request or a notification).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::plugin {

struct InboundRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // null counts as absent
};

struct InboundFrame {
  // A reply's id: an unsigned 64-bit integer, nothing else.
  std::optional<std::uint64_t> id;
  std::optional<nlohmann::json> result;  // null counts as absent
  std::optional<InboundRpcError> error;
  std::optional<std::string> method;
  // A peer's request may carry any string or number as its id; its JSON text is
  // kept as written so that the answer echoes it exactly.
  std::optional<std::string> request_id_text;
};

// The frame the text holds, or nothing when it is unreadable: not exactly one JSON
// object, an envelope member (jsonrpc, id, method, params, result, error) given
// twice, or a known member of the wrong type. Other members are not examined.
[[nodiscard]] std::optional<InboundFrame> parse_inbound_frame(std::string_view text);

}  // namespace kavo::plugin
