// The payload of each kind as a JSON value, for the outputs' templates. Members are
// the same as in the text form; nlohmann's objects keep them in ascending byte order
// of their names. Texts are sanitised so that dumping the value never throws.
#include <nlohmann/json.hpp>
#include <variant>

#include "events/event_kind.hpp"
#include "util/text/utf8.hpp"

namespace kavo::events {
namespace {

using nlohmann::json;

// By default nlohmann's dump throws on a string that is not valid UTF-8. Text members therefore go
// through this function and are not put into the value directly.
json text(const std::string& value) {
  return json(util::sanitize_utf8(value));
}

// An absent text stays in the object as null, so a template finds the same members whether or not
// it was set.
json optional_text(const std::optional<std::string>& value) {
  return value ? text(*value) : json(nullptr);
}

// A signed field holds an unsigned number unless it is negative, so that a value made
// here and one parsed from the event's text are numbers of the same kind.
json signed_integer(std::int64_t value) {
  // 1200 is held as unsigned and -40 as signed. The cast loses nothing, because it is reached only
  // for values of zero or more.
  return value < 0 ? json(value) : json(static_cast<std::uint64_t>(value));
}

json data_to_value(const UserMessageReceived& p) {
  // nlohmann turns a braced list into an object when each element is a pair that starts with a
  // string; otherwise the list becomes an array. The functions below rely on this.
  return {{"content", p.content.to_json_value()}, {"connector", text(p.connector)}};
}

json data_to_value(const ScheduledTaskTriggered& p) {
  return {{"entry_id", text(p.entry_id)}, {"task", text(p.task)}};
}

json data_to_value(const AgentProcessingStarted& p) {
  // The double braces matter with a single member: the outer list holds one pair and becomes an
  // object. With single braces the name and the value would become an array of two strings.
  return {{"conversation_id", text(p.conversation_id)}};
}

json data_to_value(const AgentProcessingCompleted& p) {
  return {{"conversation_id", text(p.conversation_id)}, {"success", p.success}};
}

json data_to_value(const LlmCallStarted& p) {
  return {{"iteration", p.iteration},
          {"message_count", p.message_count},
          {"approx_context_chars", p.approx_context_chars}};
}

json data_to_value(const LlmCallCompleted& p) {
  // Writing json(nullptr) gives both branches of each conditional a common type and keeps the
  // member present when the record is absent.
  return {{"response_message",
           p.response_message ? p.response_message->to_json_value() : json(nullptr)},
          {"has_tool_calls", p.has_tool_calls},
          {"usage", p.usage ? llm::token_usage_to_json_value(*p.usage) : json(nullptr)},
          {"content_preview", optional_text(p.content_preview)}};
}

json data_to_value(const ToolCallRequested& p) {
  // The arguments stay one string, as in the text form; a template sees their text and not a
  // parsed object.
  return {{"tool_name", text(p.tool_name)},
          {"arguments", text(p.arguments)},
          {"call_id", text(p.call_id)}};
}

json data_to_value(const ApprovalRequested& p) {
  return {{"approval_id", text(p.approval_id)},
          {"stream_id", text(p.stream_id)},
          {"description", text(p.description)},
          {"explanation", optional_text(p.explanation)},
          {"channel", text(p.channel)}};
}

// One rule for granted and denied approvals: they share the record.
template <ApprovalOutcome Outcome>
json data_to_value(const ApprovalDecision<Outcome>& p) {
  // The outcome is not part of this object; it shows only in the type member that to_json_value
  // adds.
  return {{"approval_id", text(p.approval_id)},
          {"stream_id", text(p.stream_id)},
          {"decided_by", text(p.decided_by)},
          {"reason", optional_text(p.reason)}};
}

json data_to_value(const ReasoningRequested& p) {
  return {{"request_id", text(p.request_id)},
          {"stream_id", text(p.stream_id)},
          {"prompt", text(p.prompt)},
          {"channel", text(p.channel)}};
}

json data_to_value(const ReasoningAnswered& p) {
  return {{"request_id", text(p.request_id)},
          {"stream_id", text(p.stream_id)},
          {"answer", text(p.answer)},
          {"answered_by", text(p.answered_by)},
          {"is_error", p.is_error}};
}

json data_to_value(const ToolCallCompleted& p) {
  return {{"call_id", text(p.call_id)},
          {"result", text(p.result)},
          {"result_preview", text(p.result_preview)},
          {"is_error", p.is_error},
          {"duration_ms", p.duration_ms},
          {"replayed", p.replayed}};
}

json data_to_value(const IntentionEmitted& p) {
  return {{"intention_tag", text(p.intention_tag)}, {"intention_data", text(p.intention_data)}};
}

json data_to_value(const IntentionEvaluated& p) {
  return {{"intention_tag", text(p.intention_tag)}, {"verdict", text(p.verdict)}};
}

json data_to_value(const ResponseReady& p) {
  return {{"conversation_id", text(p.conversation_id)}, {"content", text(p.content)}};
}

json data_to_value(const WorkflowStarted& p) {
  return {{"user_message", text(p.user_message)}, {"node_count", p.node_count}};
}

json data_to_value(const WorkflowNodeStarted& p) {
  return {{"node_id", text(p.node_id)}, {"description", text(p.description)}};
}

json data_to_value(const WorkflowNodeCompleted& p) {
  return {{"node_id", text(p.node_id)}, {"success", p.success}};
}

json data_to_value(const WorkflowCompleted& p) {
  return {{"success", p.success}};
}

json data_to_value(const StepSkipped& p) {
  return {{"step_id", text(p.step_id)}, {"reason", text(p.reason)}};
}

// Same shapes as write_via in the text form: a list holding a and b gives form any_of with skipped
// ["a","b"], and a null list gives form step with no skipped member.
json via_value(const OutputResolutionVia& via) {
  json object = json::object();
  if (const auto* skipped = via.skipped()) {
    // Starting from an explicit array keeps an empty list as []. A default json is null and would
    // stay null if nothing were pushed.
    json steps = json::array();
    for (const auto& step : *skipped) steps.push_back(text(step));
    object["form"] = "any_of";
    object["skipped"] = std::move(steps);
  } else {
    object["form"] = "step";
  }
  return object;
}

json data_to_value(const OutputResolved& p) {
  return {{"chosen_step", text(p.chosen_step)}, {"via", via_value(p.via)}};
}

json data_to_value(const MemoryWritten& p) {
  return {
      {"key", text(p.key)},
      {"value", text(p.value)},
      {"previous_value_seq", p.previous_value_seq ? json(*p.previous_value_seq) : json(nullptr)}};
}

json data_to_value(const MemoryDeleted& p) {
  return {{"key", text(p.key)}, {"previous_value_seq", p.previous_value_seq}};
}

json data_to_value(const ContextCompacted& p) {
  // A range from 3 to 9 becomes [3,9], matching the array in the text form.
  json range = json::array({p.replaces_seq_range.first, p.replaces_seq_range.last});
  return {{"replaces_seq_range", std::move(range)},
          {"summary", text(p.summary)},
          {"bytes_saved", signed_integer(p.bytes_saved)}};
}

json data_to_value(const ShellSessionStarted& p) {
  return {{"stream_id", text(p.stream_id)}, {"pid", p.pid}, {"shell_path", text(p.shell_path)}};
}

json data_to_value(const ShellSessionClosed& p) {
  return {{"stream_id", text(p.stream_id)}, {"reason", text(p.reason)}};
}

json data_to_value(const PipelineRequested& p) {
  // An explicit object, so that a request without inputs gives {} and not null.
  json inputs = json::object();
  // The names are sanitised as well as the values, because dumping checks object keys too. Should
  // two names become equal that way, the one iterated later replaces the earlier one.
  for (const auto& [name, value] : p.inputs) inputs[util::sanitize_utf8(name)] = text(value);
  return {{"pipeline", text(p.pipeline)}, {"inputs", std::move(inputs)}};
}

json data_to_value(const PipelineCompleted& p) {
  return {{"pipeline", text(p.pipeline)},
          {"success", p.success},
          {"final_output", optional_text(p.final_output)},
          {"error", optional_text(p.error)}};
}

json data_to_value(const McpServerConnected& p) {
  return {{"server", text(p.server)}, {"tool_count", p.tool_count}};
}

json data_to_value(const McpServerDisconnected& p) {
  return {{"server", text(p.server)}, {"reason", text(p.reason)}};
}

json data_to_value(const ResumeForked& p) {
  // The correlation id skips text(): the text of a UUID is plain ASCII, so there is nothing to
  // sanitise.
  return {{"parent_stream_id", text(p.parent_stream_id)},
          {"parent_correlation_id", p.parent_correlation_id.to_string()},
          {"fork_at_step", text(p.fork_at_step)}};
}

json data_to_value(const OutboundDispatched& p) {
  return {{"sink", text(p.sink)},
          {"sink_type", text(p.sink_type)},
          {"status", p.status},
          {"triggered_by", text(p.triggered_by)}};
}

// Carries a reason text where OutboundDispatched carries the status; the other three members are
// the same.
json data_to_value(const OutboundFailed& p) {
  return {{"sink", text(p.sink)},
          {"sink_type", text(p.sink_type)},
          {"reason", text(p.reason)},
          {"triggered_by", text(p.triggered_by)}};
}

}  // namespace

// Builds the envelope around the payload. The visit picks the data_to_value overload by type, so a
// new kind needs one here as well as a write_data for the text form. A WorkflowCompleted with
// success true gives {"data":{"success":true},"type":"WorkflowCompleted"}.
json EventKind::to_json_value() const {
  json data = std::visit([](const auto& payload) { return data_to_value(payload); }, payload_);
  json value = json::object();
  // The order of these two assignments does not affect the result, since the object sorts its
  // keys.
  value["data"] = std::move(data);
  value["type"] = std::string(type_name());
  return value;
}

}  // namespace kavo::events
