/*
 * Answers a tool call in one of three ways: by the extension if it handles the name, by creating a
 * task for a pipeline, or by awaiting a pipeline's run. Malformed params, unknown tools and bad
 * arguments come back as JSON-RPC errors, while a pipeline's failure is packed into a tool result.
 * The arguments are flattened into text inputs before either pipeline path begins.
 */
#include "mcp_server/tools_call.hpp"

#include <utility>

#include "util/json/float_text.hpp"
#include "util/json/value_text.hpp"

namespace kavo::mcp_server {
namespace {

RpcError invalid_params(std::string message) {
  return RpcError{-32602, std::move(message), std::nullopt};
}

// Arrays and objects reach the default branch; nulls do not, since call_tool_arguments drops them
// first. A string loses its quotes, so "3" and 3 both become the input 3.
std::string member_text(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::string:
      return value.get<std::string>();
    case Type::boolean:
      return value.get<bool>() ? "true" : "false";
    case Type::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Type::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Type::number_float:
      return util::double_json_text(value.get<double>());
    default:
      return util::json_value_text(value);
  }
}

}  // namespace

std::expected<PipelineInputs, RpcError> call_tool_arguments(const nlohmann::json& arguments) {
  PipelineInputs inputs;
  // Null arguments count as no inputs; any other non-object is refused.
  if (arguments.is_null()) return inputs;
  if (!arguments.is_object())
    return std::unexpected(invalid_params("`arguments` must be an object"));
  for (const auto& [name, value] : arguments.items()) {
    if (value.is_null()) continue;
    inputs.emplace(name, member_text(value));
  }
  return inputs;
}

nlohmann::json pipeline_result_to_call_tool_result(bool success,
                                                   const std::optional<std::string>& output,
                                                   const std::optional<std::string>& error) {
  std::string text;
  // Output wins over the error and the success flag: a failed run with output "x" gives the text
  // "x" and `isError` true. An empty output still counts as output.
  if (output) {
    text = *output;
  } else if (error) {
    text = "pipeline failed: " + *error;
  } else {
    text = success ? "(no output)" : "pipeline failed";
  }
  return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})},
          {"isError", !success}};
}

asio::awaitable<HandlerOutcome> handle_tools_call(nlohmann::json params, JsonText request_id,
                                                  std::shared_ptr<const RequestContext> context) {
  auto name_member = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name_member == params.end() || !name_member->is_string())
    co_return std::unexpected(invalid_params("missing tool `name`"));
  const std::string name = name_member->get<std::string>();
  auto arguments_member = params.find("arguments");
  nlohmann::json arguments =
      arguments_member == params.end() ? nlohmann::json::object() : *arguments_member;

  // The extension is asked first, so its tool hides a pipeline exposed under the same name. The
  // arguments may be moved from here, as every path in this branch returns.
  if (context->extension && context->extension->handles(name)) {
    auto called = co_await context->extension->call(name, std::move(arguments));
    if (!called) co_return std::unexpected(std::move(called.error()));
    co_return HandlerSuccess{share_json(std::move(*called)), {}};
  }

  const auto pipeline = context->tools->find(name);
  if (!pipeline)
    co_return std::unexpected(RpcError{-32601, "unknown tool `" + name + "`", std::nullopt});
  // Done ahead of the task branch, so bad arguments are refused before a task is created or a run
  // begins.
  auto inputs = call_tool_arguments(arguments);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));

  if (auto task = read_task_request(params)) {
    co_return co_await create_task(std::move(*task), std::string(*pipeline), std::move(*inputs),
                                   std::move(request_id), context);
  }
  auto request = handlers::PipelineRunRequest::make(std::string(*pipeline), std::move(*inputs));
  // The call runs to its end even when the client's input ends meanwhile: its
  // answer is still written. Only a signal stops the server's runs.
  auto run = co_await context->run_pipeline(std::move(request), nullptr);
  // There is no run to report on, so the reason goes to the client as text with `isError` true.
  if (!run)
    co_return HandlerSuccess{
        share_json(pipeline_result_to_call_tool_result(false, std::nullopt, run.error())), {}};
  if (context->extension) context->extension->note_session_run(run->stream_id);
  // No error text is passed, so a run that failed without output gets the plain text "pipeline
  // failed".
  co_return HandlerSuccess{share_json(pipeline_result_to_call_tool_result(
                               run->success, run->final_output, std::nullopt)),
                           {}};
}

}  // namespace kavo::mcp_server
