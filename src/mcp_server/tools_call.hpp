// `tools/call`: a tool of the extension, or one exposed pipeline run to its end
// and answered as a tool result. A failed run is a tool result with `isError`,
// never a JSON-RPC error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "mcp_server/handlers.hpp"

namespace kavo::mcp_server {

using PipelineInputs = std::map<std::string, std::string>;

[[nodiscard]] asio::awaitable<HandlerOutcome> handle_tools_call(
    nlohmann::json params, JsonText request_id, std::shared_ptr<const RequestContext> context);

// The run's inputs from the call's `arguments`: strings as they are, numbers
// and booleans as their JSON text, arrays and objects as compact JSON, null
// members left out.
[[nodiscard]] std::expected<PipelineInputs, RpcError> call_tool_arguments(
    const nlohmann::json& arguments);

// {"content":[{"type":"text","text":...}],"isError":...}
[[nodiscard]] nlohmann::json pipeline_result_to_call_tool_result(
    bool success, const std::optional<std::string>& output,
    const std::optional<std::string>& error);

}  // namespace kavo::mcp_server
