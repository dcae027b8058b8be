// The compact JSON text of each kind's payload, members in declared order and
// absent optional values written as null.
#include <variant>

#include "events/event_kind.hpp"

namespace kavo::events {
namespace {

using util::JsonWriter;

// The content writes its own value into the same writer, directly behind its key, so no
// intermediate string is built.
void write_data(JsonWriter& out, const UserMessageReceived& p) {
  out.key("content");
  p.content.to_json_text(out);
  out.key("connector").string(p.connector);
}

void write_data(JsonWriter& out, const ScheduledTaskTriggered& p) {
  out.key("entry_id").string(p.entry_id);
  out.key("task").string(p.task);
}

void write_data(JsonWriter& out, const AgentProcessingStarted& p) {
  out.key("conversation_id").string(p.conversation_id);
}

void write_data(JsonWriter& out, const AgentProcessingCompleted& p) {
  out.key("conversation_id").string(p.conversation_id);
  out.key("success").boolean(p.success);
}

// All three members are written as JSON numbers, without quotes.
void write_data(JsonWriter& out, const LlmCallStarted& p) {
  out.key("iteration").number(p.iteration);
  out.key("message_count").number(p.message_count);
  out.key("approx_context_chars").number(p.approx_context_chars);
}

// The message and the usage are optional records with writers of their own, so each needs a
// branch: the key goes out first, and then either the record or null has to follow it. The preview
// is a plain optional text, which optional_string handles in one call.
void write_data(JsonWriter& out, const LlmCallCompleted& p) {
  out.key("response_message");
  if (p.response_message) {
    p.response_message->to_json_text(out);
  } else {
    out.null();
  }
  out.key("has_tool_calls").boolean(p.has_tool_calls);
  out.key("usage");
  if (p.usage) {
    llm::write_token_usage(out, *p.usage);
  } else {
    out.null();
  }
  out.key("content_preview").optional_string(p.content_preview);
}

void write_data(JsonWriter& out, const ToolCallRequested& p) {
  out.key("tool_name").string(p.tool_name);
  // The arguments go out as a JSON string. If they hold JSON themselves, it is escaped inside that
  // string and not nested as an object, so a reader has to parse it a second time.
  out.key("arguments").string(p.arguments);
  out.key("call_id").string(p.call_id);
}

void write_data(JsonWriter& out, const ApprovalRequested& p) {
  out.key("approval_id").string(p.approval_id);
  out.key("stream_id").string(p.stream_id);
  out.key("description").string(p.description);
  out.key("explanation").optional_string(p.explanation);
  out.key("channel").string(p.channel);
}

// One writer for granted and denied approvals: they share the record.
template <ApprovalOutcome Outcome>
void write_data(JsonWriter& out, const ApprovalDecision<Outcome>& p) {
  // The outcome is not among the members. Only the type name that EventKind::to_json_text writes
  // around this data tells a granted approval from a denied one.
  out.key("approval_id").string(p.approval_id);
  out.key("stream_id").string(p.stream_id);
  out.key("decided_by").string(p.decided_by);
  out.key("reason").optional_string(p.reason);
}

void write_data(JsonWriter& out, const ReasoningRequested& p) {
  out.key("request_id").string(p.request_id);
  out.key("stream_id").string(p.stream_id);
  out.key("prompt").string(p.prompt);
  out.key("channel").string(p.channel);
}

void write_data(JsonWriter& out, const ReasoningAnswered& p) {
  out.key("request_id").string(p.request_id);
  out.key("stream_id").string(p.stream_id);
  out.key("answer").string(p.answer);
  out.key("answered_by").string(p.answered_by);
  out.key("is_error").boolean(p.is_error);
}

// The result and its preview are separate members and both are written as they stand; nothing is
// shortened here.
void write_data(JsonWriter& out, const ToolCallCompleted& p) {
  out.key("call_id").string(p.call_id);
  out.key("result").string(p.result);
  out.key("result_preview").string(p.result_preview);
  out.key("is_error").boolean(p.is_error);
  out.key("duration_ms").number(p.duration_ms);
  out.key("replayed").boolean(p.replayed);
}

void write_data(JsonWriter& out, const IntentionEmitted& p) {
  out.key("intention_tag").string(p.intention_tag);
  // Like a tool call's arguments, the data is written as a string and not as nested JSON.
  out.key("intention_data").string(p.intention_data);
}

void write_data(JsonWriter& out, const IntentionEvaluated& p) {
  out.key("intention_tag").string(p.intention_tag);
  out.key("verdict").string(p.verdict);
}

void write_data(JsonWriter& out, const ResponseReady& p) {
  out.key("conversation_id").string(p.conversation_id);
  out.key("content").string(p.content);
}

void write_data(JsonWriter& out, const WorkflowStarted& p) {
  out.key("user_message").string(p.user_message);
  out.key("node_count").number(p.node_count);
}

void write_data(JsonWriter& out, const WorkflowNodeStarted& p) {
  out.key("node_id").string(p.node_id);
  out.key("description").string(p.description);
}

void write_data(JsonWriter& out, const WorkflowNodeCompleted& p) {
  out.key("node_id").string(p.node_id);
  out.key("success").boolean(p.success);
}

void write_data(JsonWriter& out, const WorkflowCompleted& p) {
  out.key("success").boolean(p.success);
}

void write_data(JsonWriter& out, const StepSkipped& p) {
  out.key("step_id").string(p.step_id);
  out.key("reason").string(p.reason);
}

// The form member tells a reader which shape it has. A list holding a and b gives
// {"form":"any_of","skipped":["a","b"]}, and an empty list still gives "skipped":[]. When
// skipped() returns null the object is just {"form":"step"}.
void write_via(JsonWriter& out, const OutputResolutionVia& via) {
  out.begin_object();
  if (const auto* skipped = via.skipped()) {
    out.key("form").string("any_of");
    out.key("skipped").begin_array();
    for (const auto& step : *skipped) out.string(step);
    out.end_array();
  } else {
    out.key("form").string("step");
  }
  out.end_object();
}

void write_data(JsonWriter& out, const OutputResolved& p) {
  out.key("chosen_step").string(p.chosen_step);
  out.key("via");
  write_via(out, p.via);
}

void write_data(JsonWriter& out, const MemoryWritten& p) {
  out.key("key").string(p.key);
  out.key("value").string(p.value);
  // An absent sequence becomes null and not 0, so it cannot be taken for a number. MemoryDeleted
  // has no such case: its sequence is a plain number.
  out.key("previous_value_seq").optional_number(p.previous_value_seq);
}

void write_data(JsonWriter& out, const MemoryDeleted& p) {
  out.key("key").string(p.key);
  out.key("previous_value_seq").number(p.previous_value_seq);
}

void write_data(JsonWriter& out, const ContextCompacted& p) {
  out.key("replaces_seq_range").begin_array();
  // The range is an array of two numbers, first and then last: 3 and 9 give [3,9].
  out.number(p.replaces_seq_range.first).number(p.replaces_seq_range.last);
  out.end_array();
  out.key("summary").string(p.summary);
  out.key("bytes_saved").number(p.bytes_saved);
}

void write_data(JsonWriter& out, const ShellSessionStarted& p) {
  out.key("stream_id").string(p.stream_id);
  out.key("pid").number(p.pid);
  out.key("shell_path").string(p.shell_path);
}

void write_data(JsonWriter& out, const ShellSessionClosed& p) {
  out.key("stream_id").string(p.stream_id);
  out.key("reason").string(p.reason);
}

void write_data(JsonWriter& out, const PipelineRequested& p) {
  out.key("pipeline").string(p.pipeline);
  out.key("inputs").begin_object();
  // Each input becomes a member named after it, in the order in which p.inputs is iterated. With
  // no inputs the object is still written, as {}.
  for (const auto& [name, value] : p.inputs) out.key(name).string(value);
  out.end_object();
}

// The three result members are written independently of each other: success does not decide
// whether final_output or error appears, and either one is null when absent.
void write_data(JsonWriter& out, const PipelineCompleted& p) {
  out.key("pipeline").string(p.pipeline);
  out.key("success").boolean(p.success);
  out.key("final_output").optional_string(p.final_output);
  out.key("error").optional_string(p.error);
}

void write_data(JsonWriter& out, const McpServerConnected& p) {
  out.key("server").string(p.server);
  out.key("tool_count").number(p.tool_count);
}

void write_data(JsonWriter& out, const McpServerDisconnected& p) {
  out.key("server").string(p.server);
  out.key("reason").string(p.reason);
}

void write_data(JsonWriter& out, const ResumeForked& p) {
  out.key("parent_stream_id").string(p.parent_stream_id);
  // The id appends its text straight to the writer's buffer. A UUID's text is hex digits and
  // hyphens, so it holds nothing that JSON would need escaped.
  out.key("parent_correlation_id").plain_string([&](std::string& buffer) {
    p.parent_correlation_id.append_to(buffer);
  });
  out.key("fork_at_step").string(p.fork_at_step);
}

void write_data(JsonWriter& out, const OutboundDispatched& p) {
  out.key("sink").string(p.sink);
  out.key("sink_type").string(p.sink_type);
  out.key("status").number(p.status);
  out.key("triggered_by").string(p.triggered_by);
}

// Differs from OutboundDispatched in one member: a text reason stands where the numeric status
// would be.
void write_data(JsonWriter& out, const OutboundFailed& p) {
  out.key("sink").string(p.sink);
  out.key("sink_type").string(p.sink_type);
  out.key("reason").string(p.reason);
  out.key("triggered_by").string(p.triggered_by);
}

}  // namespace

// Wraps the payload in its envelope. std::visit picks the write_data overload by the payload's
// type, so a kind added to EventPayload does not compile until it has an overload here. A
// WorkflowCompleted with success true gives {"type":"WorkflowCompleted","data":{"success":true}}.
void EventKind::to_json_text(JsonWriter& out) const {
  out.begin_object();
  out.key("type").string(type_name());
  out.key("data").begin_object();
  // The overload writes only members; the braces of the data object are opened and closed around
  // this call.
  std::visit([&](const auto& payload) { write_data(out, payload); }, payload_);
  out.end_object();
  out.end_object();
}

std::string EventKind::to_json_text() const {
  JsonWriter out;
  to_json_text(out);
  return std::move(out).take();
}

}  // namespace kavo::events
