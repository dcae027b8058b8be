// EventKind: the closed set of 34 kinds of recorded state change, each with its
// payload. A kind is written in JSON under its PascalCase name; its snake_case kind
// tag is what the store, the outputs and the command line select events by.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "events/payloads.hpp"
#include "util/json/error.hpp"
#include "util/json/writer.hpp"

namespace kavo::util {
class JsonReader;
}  // namespace kavo::util

namespace kavo::events {

// The alternatives in their declared order; the index of each is its kind number.
using EventPayload = std::variant<
    UserMessageReceived, ScheduledTaskTriggered, AgentProcessingStarted, AgentProcessingCompleted,
    LlmCallStarted, LlmCallCompleted, ToolCallRequested, ApprovalRequested, ApprovalGranted,
    ApprovalDenied, ReasoningRequested, ReasoningAnswered, ToolCallCompleted, IntentionEmitted,
    IntentionEvaluated, ResponseReady, WorkflowStarted, WorkflowNodeStarted, WorkflowNodeCompleted,
    WorkflowCompleted, StepSkipped, OutputResolved, MemoryWritten, MemoryDeleted, ContextCompacted,
    ShellSessionStarted, ShellSessionClosed, PipelineRequested, PipelineCompleted,
    McpServerConnected, McpServerDisconnected, ResumeForked, OutboundDispatched, OutboundFailed>;

inline constexpr std::size_t kKindCount = std::variant_size_v<EventPayload>;
static_assert(kKindCount == 34);

struct KindNames {
  std::string_view type_name;  // PascalCase, as in JSON
  std::string_view kind_tag;   // snake_case
};

// Indexed by kind number.
inline constexpr std::array<KindNames, kKindCount> kKindNames = {{
    {"UserMessageReceived", "user_message_received"},
    {"ScheduledTaskTriggered", "scheduled_task_triggered"},
    {"AgentProcessingStarted", "agent_processing_started"},
    {"AgentProcessingCompleted", "agent_processing_completed"},
    {"LlmCallStarted", "llm_call_started"},
    {"LlmCallCompleted", "llm_call_completed"},
    {"ToolCallRequested", "tool_call_requested"},
    {"ApprovalRequested", "approval_requested"},
    {"ApprovalGranted", "approval_granted"},
    {"ApprovalDenied", "approval_denied"},
    {"ReasoningRequested", "reasoning_requested"},
    {"ReasoningAnswered", "reasoning_answered"},
    {"ToolCallCompleted", "tool_call_completed"},
    {"IntentionEmitted", "intention_emitted"},
    {"IntentionEvaluated", "intention_evaluated"},
    {"ResponseReady", "response_ready"},
    {"WorkflowStarted", "workflow_started"},
    {"WorkflowNodeStarted", "workflow_node_started"},
    {"WorkflowNodeCompleted", "workflow_node_completed"},
    {"WorkflowCompleted", "workflow_completed"},
    {"StepSkipped", "step_skipped"},
    {"OutputResolved", "output_resolved"},
    {"MemoryWritten", "memory_written"},
    {"MemoryDeleted", "memory_deleted"},
    {"ContextCompacted", "context_compacted"},
    {"ShellSessionStarted", "shell_session_started"},
    {"ShellSessionClosed", "shell_session_closed"},
    {"PipelineRequested", "pipeline_requested"},
    {"PipelineCompleted", "pipeline_completed"},
    {"McpServerConnected", "mcp_server_connected"},
    {"McpServerDisconnected", "mcp_server_disconnected"},
    {"ResumeForked", "resume_forked"},
    {"OutboundDispatched", "outbound_dispatched"},
    {"OutboundFailed", "outbound_failed"},
}};

// Kind number of a PascalCase kind name (exact match only; tags are not names).
[[nodiscard]] std::optional<std::size_t> kind_index_from_type_name(std::string_view type_name);
// Kind number of a snake_case kind tag.
[[nodiscard]] std::optional<std::size_t> kind_index_from_tag(std::string_view kind_tag);

namespace detail {
template <typename T, typename Variant>
inline constexpr bool is_alternative_v = false;
template <typename T, typename... Ts>
inline constexpr bool is_alternative_v<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);
}  // namespace detail

template <typename T>
concept EventPayloadRecord = detail::is_alternative_v<std::remove_cvref_t<T>, EventPayload>;

class EventKind {
 public:
  EventKind() = default;

  // Any payload record converts to its kind.
  template <EventPayloadRecord P>
  EventKind(P&& payload) : payload_(std::forward<P>(payload)) {}

  std::size_t index() const { return payload_.index(); }
  std::string_view type_name() const { return kKindNames[index()].type_name; }
  std::string_view kind_tag() const { return kKindNames[index()].kind_tag; }

  const EventPayload& payload() const { return payload_; }
  EventPayload& payload() { return payload_; }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&payload_);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(payload_);
  }

  // Writes {"type":...,"data":{...}} in place, payload members in declared order.
  void to_json_text(util::JsonWriter& out) const;
  std::string to_json_text() const;

  // {"data":{...},"type":...} as a JSON value; every object in ascending key order.
  nlohmann::json to_json_value() const;

  // Reads one kind value at the reader's value and leaves the reader just behind it.
  static util::JsonResult<EventKind> from_json(util::JsonReader& reader);

  friend bool operator==(const EventKind&, const EventKind&) = default;

 private:
  EventPayload payload_;
};

}  // namespace kavo::events
