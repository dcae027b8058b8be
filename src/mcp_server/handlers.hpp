// The method table of the MCP server and the methods that run no pipeline:
// `initialize`, `ping` and `tools/list`. Every request reaches its method
// through handle_request, from the request's own task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handlers/run_records.hpp"
#include "mcp_server/extension.hpp"
#include "mcp_server/link.hpp"
#include "mcp_server/outbound.hpp"
#include "mcp_server/pipeline_filter.hpp"
#include "mcp_server/reasoning.hpp"
#include "mcp_server/tasks.hpp"
#include "mcp_server/tool_index.hpp"
#include "mcp_server/wire.hpp"
#include "runtime/runtime.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::mcp_server {

// How a call runs its pipeline: run_pipeline over the server's runtime, or a
// scripted stand-in in tests. Once `stop` (if any) is set the run ends early.
using PipelineRunner =
    std::function<asio::awaitable<std::expected<handlers::RunPipelineResult, std::string>>(
        handlers::PipelineRunRequest, std::shared_ptr<const util::OneShot> stop)>;

// The shared handles every request task receives.
struct RequestContext {
  std::shared_ptr<const runtime::Runtime> runtime;
  std::shared_ptr<const PipelineFilter> filter;
  std::shared_ptr<const ToolIndex> tools;
  std::shared_ptr<ClientLink> link;
  std::shared_ptr<TaskStore> tasks;
  std::shared_ptr<const ResumeKey> resume_key;
  ReasoningClock clock = util::now;
  McpToolExtensionPtr extension;  // none unless the command supplies one
  PipelineRunner run_pipeline;
  // Set when the client's input ended. Calls and tasks under way go on to
  // their end; what would need the client (a reasoning pause, an elicitation)
  // is ended at once.
  std::shared_ptr<util::OneShot> input_ended = std::make_shared<util::OneShot>();
};

struct HandlerSuccess {
  SharedJson result;
  // Sent to the client, in order, before the response.
  std::vector<Notification> notifications;
};

using HandlerOutcome = std::expected<HandlerSuccess, RpcError>;

inline constexpr std::string_view kProtocolVersion = "2025-11-25";
inline constexpr std::string_view kServerName = "kavo";
inline constexpr std::string_view kServerVersion = "0.9.0";

// The runner that calls run_pipeline on `runtime`.
[[nodiscard]] PipelineRunner runtime_pipeline_runner(
    std::shared_ptr<const runtime::Runtime> runtime);

// Routes a request (one with an id) to its method.
[[nodiscard]] asio::awaitable<HandlerOutcome> handle_request(
    RpcRequest request, std::shared_ptr<const RequestContext> context);

// The request's params, or -32602 "missing params" when absent.
[[nodiscard]] std::expected<nlohmann::json, RpcError> require_params(const RpcRequest& request);

[[nodiscard]] SharedJson handle_initialize(const std::optional<nlohmann::json>& params,
                                           ClientLink& link);
[[nodiscard]] SharedJson handle_tools_list(const RequestContext& context);

}  // namespace kavo::mcp_server
