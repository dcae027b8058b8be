// The payload record of each of the 34 event kinds, named after its kind. Fields are
// declared in the order in which the event JSON writes them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "events/output_resolution_via.hpp"
#include "llm/message.hpp"
#include "util/id/uuid.hpp"

namespace kavo::events {

// Gives a record member-by-member equality that takes in fields added later without a change here.
// Each field's type must itself be comparable with ==, or the defaulted operator is deleted and
// comparing the record no longer compiles. The semicolon comes from the place of use, and the
// macro is undefined again at the end of the header.
#define KAVO_PAYLOAD_EQ(T) friend bool operator==(const T&, const T&) = default

struct UserMessageReceived {
  llm::Message content;
  std::string connector;
  KAVO_PAYLOAD_EQ(UserMessageReceived);
};

struct ScheduledTaskTriggered {
  std::string entry_id;
  std::string task;
  KAVO_PAYLOAD_EQ(ScheduledTaskTriggered);
};

struct AgentProcessingStarted {
  std::string conversation_id;
  KAVO_PAYLOAD_EQ(AgentProcessingStarted);
};

struct AgentProcessingCompleted {
  std::string conversation_id;
  bool success = false;
  KAVO_PAYLOAD_EQ(AgentProcessingCompleted);
};

struct LlmCallStarted {
  std::uint64_t iteration = 0;
  std::uint64_t message_count = 0;
  std::uint64_t approx_context_chars = 0;
  KAVO_PAYLOAD_EQ(LlmCallStarted);
};

struct LlmCallCompleted {
  std::optional<llm::Message> response_message;
  bool has_tool_calls = false;
  std::optional<llm::TokenUsage> usage;
  std::optional<std::string> content_preview;
  KAVO_PAYLOAD_EQ(LlmCallCompleted);
};

struct ToolCallRequested {
  std::string tool_name;
  std::string arguments;  // JSON text, carried as a string
  std::string call_id;
  KAVO_PAYLOAD_EQ(ToolCallRequested);
};

struct ApprovalRequested {
  std::string approval_id;
  std::string stream_id;
  std::string description;
  std::optional<std::string> explanation;
  std::string channel;
  KAVO_PAYLOAD_EQ(ApprovalRequested);
};

// Granted and denied approvals carry one and the same record; the parameter only
// makes them two distinct kinds.
enum class ApprovalOutcome { Granted, Denied };

// Outcome is stored in no field, so the type alone says which way the decision went.
// ApprovalGranted and ApprovalDenied cannot be compared with each other, even with equal fields,
// and code that picks a payload by its type, as get_if does, tells them apart.
template <ApprovalOutcome Outcome>
struct ApprovalDecision {
  std::string approval_id;
  std::string stream_id;
  std::string decided_by;
  std::optional<std::string> reason;
  KAVO_PAYLOAD_EQ(ApprovalDecision);
};

using ApprovalGranted = ApprovalDecision<ApprovalOutcome::Granted>;
using ApprovalDenied = ApprovalDecision<ApprovalOutcome::Denied>;

struct ReasoningRequested {
  std::string request_id;
  std::string stream_id;
  std::string prompt;
  std::string channel;
  KAVO_PAYLOAD_EQ(ReasoningRequested);
};

struct ReasoningAnswered {
  std::string request_id;
  std::string stream_id;
  std::string answer;
  std::string answered_by;
  bool is_error = false;
  KAVO_PAYLOAD_EQ(ReasoningAnswered);
};

struct ToolCallCompleted {
  std::string call_id;
  std::string result;
  std::string result_preview;
  bool is_error = false;
  std::uint64_t duration_ms = 0;
  // Takes part in the comparison like duration_ms, so a replayed completion never equals one that
  // is not replayed, even with the same call_id and result.
  bool replayed = false;
  KAVO_PAYLOAD_EQ(ToolCallCompleted);
};

struct IntentionEmitted {
  std::string intention_tag;
  std::string intention_data;  // JSON text, carried as a string
  KAVO_PAYLOAD_EQ(IntentionEmitted);
};

struct IntentionEvaluated {
  std::string intention_tag;
  std::string verdict;
  KAVO_PAYLOAD_EQ(IntentionEvaluated);
};

struct ResponseReady {
  std::string conversation_id;
  std::string content;
  KAVO_PAYLOAD_EQ(ResponseReady);
};

struct WorkflowStarted {
  // RunSplitter reads this text when a start names no cause: "pipeline: nightly" then ties the
  // start to a waiting request for the pipeline nightly, so the exact prefix matters there.
  std::string user_message;
  std::uint64_t node_count = 0;
  KAVO_PAYLOAD_EQ(WorkflowStarted);
};

struct WorkflowNodeStarted {
  std::string node_id;
  std::string description;
  KAVO_PAYLOAD_EQ(WorkflowNodeStarted);
};

struct WorkflowNodeCompleted {
  std::string node_id;
  bool success = false;
  KAVO_PAYLOAD_EQ(WorkflowNodeCompleted);
};

struct WorkflowCompleted {
  bool success = false;
  KAVO_PAYLOAD_EQ(WorkflowCompleted);
};

struct StepSkipped {
  std::string step_id;
  std::string reason;
  KAVO_PAYLOAD_EQ(StepSkipped);
};

struct OutputResolved {
  std::string chosen_step;
  OutputResolutionVia via;
  KAVO_PAYLOAD_EQ(OutputResolved);
};

struct MemoryWritten {
  std::string key;
  std::string value;
  std::optional<std::uint64_t> previous_value_seq;  // none for a new key
  KAVO_PAYLOAD_EQ(MemoryWritten);
};

struct MemoryDeleted {
  std::string key;
  // Unlike in MemoryWritten this is not optional, so the record cannot say that no earlier value
  // existed; 0 is merely the default.
  std::uint64_t previous_value_seq = 0;
  KAVO_PAYLOAD_EQ(MemoryDeleted);
};

// The first and the last event sequence of a replaced stretch of conversation.
struct SequenceRange {
  // Both ends count as part of the stretch: 4 and 9 span six sequence numbers, and equal ends span
  // one. No pair stands for an empty stretch.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  KAVO_PAYLOAD_EQ(SequenceRange);
};

struct ContextCompacted {
  SequenceRange replaces_seq_range;
  std::string summary;
  std::int64_t bytes_saved = 0;  // negative when the summary is longer
  KAVO_PAYLOAD_EQ(ContextCompacted);
};

struct ShellSessionStarted {
  std::string stream_id;
  std::uint32_t pid = 0;
  std::string shell_path;
  KAVO_PAYLOAD_EQ(ShellSessionStarted);
};

struct ShellSessionClosed {
  std::string stream_id;
  std::string reason;
  KAVO_PAYLOAD_EQ(ShellSessionClosed);
};

struct PipelineRequested {
  std::string pipeline;
  // Sorted by name with each name once, so the order in which inputs were given affects neither
  // the comparison nor a walk over them.
  std::map<std::string, std::string> inputs;
  KAVO_PAYLOAD_EQ(PipelineRequested);
};

struct PipelineCompleted {
  std::string pipeline;
  bool success = false;
  // Neither optional is tied to success by the type, so each combination can be stored. A run's
  // RunCompletion copies success and error but not this output.
  std::optional<std::string> final_output;
  std::optional<std::string> error;
  KAVO_PAYLOAD_EQ(PipelineCompleted);
};

struct McpServerConnected {
  std::string server;
  std::uint64_t tool_count = 0;
  KAVO_PAYLOAD_EQ(McpServerConnected);
};

struct McpServerDisconnected {
  std::string server;
  std::string reason;
  KAVO_PAYLOAD_EQ(McpServerDisconnected);
};

struct ResumeForked {
  std::string parent_stream_id;
  // Names the parent's correlation, not that of the event carrying this record; RunSplitter picks
  // the owning run from the event's own id and at most stores this one.
  util::Uuid parent_correlation_id;
  std::string fork_at_step;
  KAVO_PAYLOAD_EQ(ResumeForked);
};

struct OutboundDispatched {
  std::string sink;
  std::string sink_type;
  std::uint16_t status = 0;
  std::string triggered_by;
  KAVO_PAYLOAD_EQ(OutboundDispatched);
};

struct OutboundFailed {
  std::string sink;
  std::string sink_type;
  std::string reason;
  std::string triggered_by;
  KAVO_PAYLOAD_EQ(OutboundFailed);
};

#undef KAVO_PAYLOAD_EQ

}  // namespace kavo::events
