/*
 * Routes each JSON-RPC request to its method by name and answers the simple methods directly.
 * Methods that need params get them through require_params, so their absence is reported alike
 * everywhere; results travel as shared JSON inside a HandlerSuccess, failures as an RpcError. It
 * also builds the runner that ties a pipeline run to the lifetime of the runtime it uses.
 */
#include "mcp_server/handlers.hpp"

#include <utility>

#include "handlers/run_pipeline.hpp"
#include "mcp_server/tools_call.hpp"

namespace kavo::mcp_server {
namespace {

// -32601 is JSON-RPC's code for a method that does not exist.
RpcError unknown_method(const std::string& method) {
  return RpcError{-32601, "unknown method `" + method + "`", std::nullopt};
}

// For methods that have no notifications to send ahead of their response.
HandlerOutcome success(SharedJson result) {
  return HandlerSuccess{std::move(result), {}};
}

}  // namespace

namespace {

// The run holds the runtime by reference: this frame owns it for as long as
// the run lasts, whatever becomes of the runner that started it.
asio::awaitable<std::expected<handlers::RunPipelineResult, std::string>> run_on(
    std::shared_ptr<const runtime::Runtime> runtime, handlers::PipelineRunRequest request,
    std::shared_ptr<const util::OneShot> stop) {
  co_return co_await handlers::run_pipeline(std::move(request), *runtime, util::stdout_writer(),
                                            std::move(stop));
}

}  // namespace

PipelineRunner runtime_pipeline_runner(std::shared_ptr<const runtime::Runtime> runtime) {
  return [runtime = std::move(runtime)](handlers::PipelineRunRequest request,
                                        std::shared_ptr<const util::OneShot> stop) {
    // `runtime` is copied, not moved, because the runner can be called again and each run needs
    // its own owner. run_on is a separate function since a coroutine lambda would reach its
    // captures through the closure, which may be gone while the run is suspended.
    return run_on(runtime, std::move(request), std::move(stop));
  };
}

std::expected<nlohmann::json, RpcError> require_params(const RpcRequest& request) {
  // Only absence is refused here; an array or a number passes, so the shape is left to the method.
  if (!request.params) return std::unexpected(RpcError{-32602, "missing params", std::nullopt});
  return *request.params;
}

SharedJson handle_initialize(const std::optional<nlohmann::json>& params, ClientLink& link) {
  // Without params the flag stays unset, and a later `initialize` can still fix it. With params it
  // is settled even when nothing was declared. Only the key's presence counts: an empty
  // `elicitation` object means true.
  if (params) {
    bool declared = false;
    if (params->is_object()) {
      auto capabilities = params->find("capabilities");
      declared = capabilities != params->end() && capabilities->is_object() &&
                 capabilities->contains("elicitation");
    }
    link.set_client_elicitation(declared);
  }
  // Built on the first call and shared by later ones, which works because the answer does not
  // depend on what the client sent.
  static const SharedJson result =
      share_json({{"capabilities",
                   {{"tasks",
                     {{"cancel", nlohmann::json::object()},
                      {"list", nlohmann::json::object()},
                      {"requests", {{"tools", {{"call", nlohmann::json::object()}}}}}}},
                    {"tools", nlohmann::json::object()}}},
                  {"protocolVersion", kProtocolVersion},
                  {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}});
  return result;
}

SharedJson handle_tools_list(const RequestContext& context) {
  if (!context.extension) return context.tools->list_result();
  // A separate array is extended on each call, so the extension's tools never enter the shared
  // index.
  nlohmann::json tools = context.tools->descriptors();
  for (auto& descriptor : context.extension->tools()) tools.push_back(std::move(descriptor));
  return share_json({{"tools", std::move(tools)}});
}

asio::awaitable<HandlerOutcome> handle_request(RpcRequest request,
                                               std::shared_ptr<const RequestContext> context) {
  // A reference into `request`, so `request` must not be moved as a whole; the branches below take
  // only other fields from it.
  const std::string& method = request.method;
  if (method == "initialize") co_return success(handle_initialize(request.params, *context->link));
  if (method == "ping") co_return success(share_json(nlohmann::json::object()));
  if (method == "tools/list") co_return success(handle_tools_list(*context));
  if (method == "tools/call") {
    auto params = require_params(request);
    if (!params) co_return std::unexpected(std::move(params.error()));
    // The context goes on as a shared pointer here, whereas the task and reasoning methods borrow
    // `*context`, which this frame keeps alive until they finish.
    co_return co_await handle_tools_call(std::move(*params), std::move(request.id_text), context);
  }
  if (method == "tasks/list") co_return handle_tasks_list(*context);
  if (method == "tasks/get" || method == "tasks/result" || method == "tasks/cancel") {
    auto params = require_params(request);
    if (!params) co_return std::unexpected(std::move(params.error()));
    if (method == "tasks/get") co_return co_await handle_tasks_get(*params, *context);
    if (method == "tasks/result") co_return co_await handle_tasks_result(*params, *context);
    co_return handle_tasks_cancel(*params, *context);
  }
  if (method == "kavo/reasoning/resume") {
    auto params = require_params(request);
    if (!params) co_return std::unexpected(std::move(params.error()));
    co_return co_await handle_reasoning_resume(*params, *context);
  }
  co_return std::unexpected(unknown_method(method));
}

}  // namespace kavo::mcp_server
