// The payload of every kind as a table of its fields: name, type and whether it
// may be absent. Payloads are objects only; they have no array form.
#include "events/payload_read.hpp"

#include <array>
#include <span>
#include <vector>

#include "events/output_via_read.hpp"
#include "llm/message_read.hpp"
#include "util/json/field_readers.hpp"
#include "util/json/record_read.hpp"

namespace kavo::events {

namespace msg = util::json_messages;
using util::JsonReader;
using util::JsonReadError;
using util::JsonResult;
using util::JsonValue;
using util::json_read::field;
using util::json_read::FieldSpec;
using util::json_read::Presence;

namespace {

using Str = util::json_read::StringField;
using Bool = util::json_read::BoolField;
using U16 = util::json_read::U16Field;
using U32 = util::json_read::U32Field;
using U64 = util::json_read::U64Field;
using Usize = util::json_read::UsizeField;
using I64 = util::json_read::I64Field;
using UuidF = util::json_read::UuidField;
// In the tables below Opt goes together with Presence::Optional, in both directions.
// Presence::Defaulted is paired with a plain reader instead.
template <typename Inner>
using Opt = util::json_read::OptionalField<Inner>;
using Inputs = util::json_read::StringMapField<std::map<std::string, std::string>>;

// A field reader has two sides, text for the reader and value for a parsed value, because a
// payload may arrive either way. This one turns a pair such as 3 and 9 into SequenceRange{3, 9}.
// The members are filled by position, so reordering them in SequenceRange would swap the ends
// without a compile error. Nothing here checks that the first number is the smaller.
struct SequenceRangeField {
  static JsonResult<SequenceRange> text(JsonReader& r) {
    auto pair = util::json_read::read_u64_pair(r);
    if (!pair) return std::unexpected(std::move(pair.error()));
    return SequenceRange{pair->first, pair->second};
  }
  static JsonResult<SequenceRange> value(const JsonValue& v) {
    auto pair = util::json_read::u64_pair_from(v);
    if (!pair) return std::unexpected(std::move(pair.error()));
    return SequenceRange{pair->first, pair->second};
  }
};

// Each row ties a member to the type that reads it and to its JSON key. The key is a separate
// literal, so renaming the C++ member leaves the stored format alone, while changing the literal
// stops older data from matching. The compiler does not compare the two. A row without a Presence
// argument takes the default of field. The tables have static storage, which they need to serve as
// template arguments further down.
constexpr FieldSpec<UserMessageReceived> kUserMessageReceived[] = {
    field<&UserMessageReceived::content, llm::MessageField>("content"),
    field<&UserMessageReceived::connector, Str>("connector"),
};
constexpr FieldSpec<ScheduledTaskTriggered> kScheduledTaskTriggered[] = {
    field<&ScheduledTaskTriggered::entry_id, Str>("entry_id"),
    field<&ScheduledTaskTriggered::task, Str>("task"),
};
constexpr FieldSpec<AgentProcessingStarted> kAgentProcessingStarted[] = {
    field<&AgentProcessingStarted::conversation_id, Str>("conversation_id"),
};
constexpr FieldSpec<AgentProcessingCompleted> kAgentProcessingCompleted[] = {
    field<&AgentProcessingCompleted::conversation_id, Str>("conversation_id"),
    field<&AgentProcessingCompleted::success, Bool>("success"),
};
// The counts use the Usize reader, unlike durations and sequence numbers, which use the U64 one.
constexpr FieldSpec<LlmCallStarted> kLlmCallStarted[] = {
    field<&LlmCallStarted::iteration, Usize>("iteration"),
    field<&LlmCallStarted::message_count, Usize>("message_count"),
    field<&LlmCallStarted::approx_context_chars, Usize>("approx_context_chars"),
};
// The flag has_tool_calls is read on its own and is not compared with response_message, so a
// payload may set it while the message is absent.
constexpr FieldSpec<LlmCallCompleted> kLlmCallCompleted[] = {
    field<&LlmCallCompleted::response_message, Opt<llm::MessageField>>("response_message",
                                                                       Presence::Optional),
    field<&LlmCallCompleted::has_tool_calls, Bool>("has_tool_calls"),
    field<&LlmCallCompleted::usage, Opt<llm::TokenUsageField>>("usage", Presence::Optional),
    field<&LlmCallCompleted::content_preview, Opt<Str>>("content_preview", Presence::Optional),
};
constexpr FieldSpec<ToolCallRequested> kToolCallRequested[] = {
    field<&ToolCallRequested::tool_name, Str>("tool_name"),
    field<&ToolCallRequested::arguments, Str>("arguments"),
    field<&ToolCallRequested::call_id, Str>("call_id"),
};
// Of the rows here only explanation may be left out. The ids approval_id and stream_id come back
// in the granted and denied tables.
constexpr FieldSpec<ApprovalRequested> kApprovalRequested[] = {
    field<&ApprovalRequested::approval_id, Str>("approval_id"),
    field<&ApprovalRequested::stream_id, Str>("stream_id"),
    field<&ApprovalRequested::description, Str>("description"),
    field<&ApprovalRequested::explanation, Opt<Str>>("explanation", Presence::Optional),
    field<&ApprovalRequested::channel, Str>("channel"),
};
constexpr FieldSpec<ApprovalGranted> kApprovalGranted[] = {
    field<&ApprovalGranted::approval_id, Str>("approval_id"),
    field<&ApprovalGranted::stream_id, Str>("stream_id"),
    field<&ApprovalGranted::decided_by, Str>("decided_by"),
    field<&ApprovalGranted::reason, Opt<Str>>("reason", Presence::Optional),
};
// Has the same keys as the granted table, yet cannot share it: every row holds a pointer to a
// member of one particular struct. A key added to one decision has to be added to the other by
// hand.
constexpr FieldSpec<ApprovalDenied> kApprovalDenied[] = {
    field<&ApprovalDenied::approval_id, Str>("approval_id"),
    field<&ApprovalDenied::stream_id, Str>("stream_id"),
    field<&ApprovalDenied::decided_by, Str>("decided_by"),
    field<&ApprovalDenied::reason, Opt<Str>>("reason", Presence::Optional),
};
constexpr FieldSpec<ReasoningRequested> kReasoningRequested[] = {
    field<&ReasoningRequested::request_id, Str>("request_id"),
    field<&ReasoningRequested::stream_id, Str>("stream_id"),
    field<&ReasoningRequested::prompt, Str>("prompt"),
    field<&ReasoningRequested::channel, Str>("channel"),
};
// A payload without is_error is still accepted. The row uses the plain Bool reader, not Opt, so
// its absence shows up as a default and not as an empty optional.
constexpr FieldSpec<ReasoningAnswered> kReasoningAnswered[] = {
    field<&ReasoningAnswered::request_id, Str>("request_id"),
    field<&ReasoningAnswered::stream_id, Str>("stream_id"),
    field<&ReasoningAnswered::answer, Str>("answer"),
    field<&ReasoningAnswered::answered_by, Str>("answered_by"),
    field<&ReasoningAnswered::is_error, Bool>("is_error", Presence::Defaulted),
};
// Both result and replayed may be absent, but result_preview has no such allowance. Here is_error
// is an ordinary row too, unlike the one in ReasoningAnswered, so the two should not be treated
// alike.
constexpr FieldSpec<ToolCallCompleted> kToolCallCompleted[] = {
    field<&ToolCallCompleted::call_id, Str>("call_id"),
    field<&ToolCallCompleted::result, Str>("result", Presence::Defaulted),
    field<&ToolCallCompleted::result_preview, Str>("result_preview"),
    field<&ToolCallCompleted::is_error, Bool>("is_error"),
    field<&ToolCallCompleted::duration_ms, U64>("duration_ms"),
    field<&ToolCallCompleted::replayed, Bool>("replayed", Presence::Defaulted),
};
// The data is taken as one string; any structure inside it is not parsed at this level.
constexpr FieldSpec<IntentionEmitted> kIntentionEmitted[] = {
    field<&IntentionEmitted::intention_tag, Str>("intention_tag"),
    field<&IntentionEmitted::intention_data, Str>("intention_data"),
};
constexpr FieldSpec<IntentionEvaluated> kIntentionEvaluated[] = {
    field<&IntentionEvaluated::intention_tag, Str>("intention_tag"),
    field<&IntentionEvaluated::verdict, Str>("verdict"),
};
constexpr FieldSpec<ResponseReady> kResponseReady[] = {
    field<&ResponseReady::conversation_id, Str>("conversation_id"),
    field<&ResponseReady::content, Str>("content"),
};
// The node_count is only read, and nothing here compares it with the node events that follow.
constexpr FieldSpec<WorkflowStarted> kWorkflowStarted[] = {
    field<&WorkflowStarted::user_message, Str>("user_message"),
    field<&WorkflowStarted::node_count, Usize>("node_count"),
};
constexpr FieldSpec<WorkflowNodeStarted> kWorkflowNodeStarted[] = {
    field<&WorkflowNodeStarted::node_id, Str>("node_id"),
    field<&WorkflowNodeStarted::description, Str>("description"),
};
constexpr FieldSpec<WorkflowNodeCompleted> kWorkflowNodeCompleted[] = {
    field<&WorkflowNodeCompleted::node_id, Str>("node_id"),
    field<&WorkflowNodeCompleted::success, Bool>("success"),
};
constexpr FieldSpec<WorkflowCompleted> kWorkflowCompleted[] = {
    field<&WorkflowCompleted::success, Bool>("success"),
};
constexpr FieldSpec<StepSkipped> kStepSkipped[] = {
    field<&StepSkipped::step_id, Str>("step_id"),
    field<&StepSkipped::reason, Str>("reason"),
};
// The one row whose reader comes from output_via_read. Some errors of read_output_via come back
// without a place in the text, to be placed by the reading of this payload. Nothing here checks
// chosen_step against the skipped ids inside via.
constexpr FieldSpec<OutputResolved> kOutputResolved[] = {
    field<&OutputResolved::chosen_step, Str>("chosen_step"),
    field<&OutputResolved::via, OutputViaField>("via"),
};
// A write may come without previous_value_seq, whereas the delete table below reads the same key
// with plain U64 and no Optional. Loosening the delete row would also need an optional member
// there.
constexpr FieldSpec<MemoryWritten> kMemoryWritten[] = {
    field<&MemoryWritten::key, Str>("key"),
    field<&MemoryWritten::value, Str>("value"),
    field<&MemoryWritten::previous_value_seq, Opt<U64>>("previous_value_seq", Presence::Optional),
};
constexpr FieldSpec<MemoryDeleted> kMemoryDeleted[] = {
    field<&MemoryDeleted::key, Str>("key"),
    field<&MemoryDeleted::previous_value_seq, U64>("previous_value_seq"),
};
// The number in bytes_saved is signed, so a negative value such as -12 can be read, for a summary
// longer than what it replaced.
constexpr FieldSpec<ContextCompacted> kContextCompacted[] = {
    field<&ContextCompacted::replaces_seq_range, SequenceRangeField>("replaces_seq_range"),
    field<&ContextCompacted::summary, Str>("summary"),
    field<&ContextCompacted::bytes_saved, I64>("bytes_saved"),
};
// The pid uses the 32-bit unsigned reader, so negative numbers are outside its range.
constexpr FieldSpec<ShellSessionStarted> kShellSessionStarted[] = {
    field<&ShellSessionStarted::stream_id, Str>("stream_id"),
    field<&ShellSessionStarted::pid, U32>("pid"),
    field<&ShellSessionStarted::shell_path, Str>("shell_path"),
};
constexpr FieldSpec<ShellSessionClosed> kShellSessionClosed[] = {
    field<&ShellSessionClosed::stream_id, Str>("stream_id"),
    field<&ShellSessionClosed::reason, Str>("reason"),
};
// The inputs land in a std::map, which orders them by key: a text listing b before a is iterated
// as a, then b. Code that needs the written order cannot get it from this payload.
constexpr FieldSpec<PipelineRequested> kPipelineRequested[] = {
    field<&PipelineRequested::pipeline, Str>("pipeline"),
    field<&PipelineRequested::inputs, Inputs>("inputs"),
};
// The rows are independent of each other. A payload with success true and an error, or with
// neither final_output nor error, passes this table, so consumers must not assume that exactly one
// of them is set.
constexpr FieldSpec<PipelineCompleted> kPipelineCompleted[] = {
    field<&PipelineCompleted::pipeline, Str>("pipeline"),
    field<&PipelineCompleted::success, Bool>("success"),
    field<&PipelineCompleted::final_output, Opt<Str>>("final_output", Presence::Optional),
    field<&PipelineCompleted::error, Opt<Str>>("error", Presence::Optional),
};
constexpr FieldSpec<McpServerConnected> kMcpServerConnected[] = {
    field<&McpServerConnected::server, Str>("server"),
    field<&McpServerConnected::tool_count, Usize>("tool_count"),
};
constexpr FieldSpec<McpServerDisconnected> kMcpServerDisconnected[] = {
    field<&McpServerDisconnected::server, Str>("server"),
    field<&McpServerDisconnected::reason, Str>("reason"),
};
// Only the correlation id has to parse as a UUID; parent_stream_id and fork_at_step are plain
// strings and are not checked further.
constexpr FieldSpec<ResumeForked> kResumeForked[] = {
    field<&ResumeForked::parent_stream_id, Str>("parent_stream_id"),
    field<&ResumeForked::parent_correlation_id, UuidF>("parent_correlation_id"),
    field<&ResumeForked::fork_at_step, Str>("fork_at_step"),
};
// The status uses the 16-bit unsigned reader, so the largest number that fits is 65535. No
// narrower range is applied in this table.
constexpr FieldSpec<OutboundDispatched> kOutboundDispatched[] = {
    field<&OutboundDispatched::sink, Str>("sink"),
    field<&OutboundDispatched::sink_type, Str>("sink_type"),
    field<&OutboundDispatched::status, U16>("status"),
    field<&OutboundDispatched::triggered_by, Str>("triggered_by"),
};
// Matches the dispatched table except that a reason string stands where the status was, so a
// failure carries no status number.
constexpr FieldSpec<OutboundFailed> kOutboundFailed[] = {
    field<&OutboundFailed::sink, Str>("sink"),
    field<&OutboundFailed::sink_type, Str>("sink_type"),
    field<&OutboundFailed::reason, Str>("reason"),
    field<&OutboundFailed::triggered_by, Str>("triggered_by"),
};

// "struct variant EventKind::{name}" for each kind, in kind order.
const std::array<std::string, kKindCount>& struct_variant_names() {
  // Built once on the first call and kept until the program ends, so the shapes made from these
  // strings can refer to them without concern for lifetime. Initialization of a local static is
  // also guarded when several threads arrive together.
  static const std::array<std::string, kKindCount> names = [] {
    std::array<std::string, kKindCount> out;
    for (std::size_t i = 0; i < kKindCount; ++i)
      out[i] = "struct variant EventKind::" + std::string(kKindNames[i].type_name);
    return out;
  }();
  return names;
}

// Finds the position of P among the alternatives of EventPayload at compile time, so payload code
// never writes a kind number by hand.
template <typename P>
constexpr std::size_t kind_index_of() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    // Starts at kKindCount, one past the last valid index, and keeps that value if P is not an
    // alternative. Used as an array index it would then be out of bounds, so P must be one of the
    // payload types.
    std::size_t index = kKindCount;
    ((std::is_same_v<P, std::variant_alternative_t<I, EventPayload>> ? (index = I) : 0), ...);
    return index;
  }(std::make_index_sequence<kKindCount>{});
}

// The table is a template argument, not a parameter, so every instantiation is a plain function
// with the same signature and fits in a PayloadEntry. Taking it by reference keeps the array
// bound, from which the span gets its length. A table written for another payload does not convert
// to a span of FieldSpec<P> and fails to compile.
template <typename P, const auto& Table>
JsonResult<EventKind> payload_from_text(JsonReader& r) {
  // The shape carries the expected-type text for this kind, so an error names the struct variant
  // that was being read.
  const util::json_read::RecordShape shape{struct_variant_names()[kind_index_of<P>()], ""};
  auto payload = util::json_read::read_record(r, std::span<const FieldSpec<P>>(Table), shape,
                                              /*any_value=*/true);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // The finished record is moved into the EventKind, and its type alone selects the variant
  // alternative.
  return EventKind(std::move(*payload));
}

// The counterpart for "data" that came before "type". It uses the same table and the same name as
// the text side, so a field added to the table is known to both. Its errors have no place in the
// text.
template <typename P, const auto& Table>
JsonResult<EventKind> payload_from_value(const JsonValue& v) {
  const util::json_read::RecordShape shape{struct_variant_names()[kind_index_of<P>()], ""};
  auto payload = util::json_read::record_from(v, std::span<const FieldSpec<P>>(Table), shape,
                                              shape.object_expected);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return EventKind(std::move(*payload));
}

// One kind's two readers, kept side by side so that a single index picks either.
struct PayloadEntry {
  JsonResult<EventKind> (*from_text)(JsonReader&);
  JsonResult<EventKind> (*from_value)(const JsonValue&);
};

// Takes both addresses from the same P and Table, so the two readers of a kind cannot drift apart.
// Being constexpr, it lets kPayloads be built at compile time. The position in that array is not
// checked, though: if the first two entries were swapped, index 0 would read entry_id and task and
// yield a ScheduledTaskTriggered. A new kind therefore needs its entry at the same position as in
// the variant.
template <typename P, const auto& Table>
constexpr PayloadEntry payload_entry() {
  return {&payload_from_text<P, Table>, &payload_from_value<P, Table>};
}

// Indexed by kind number, in the variant's order.
constexpr std::array<PayloadEntry, kKindCount> kPayloads = {{
    payload_entry<UserMessageReceived, kUserMessageReceived>(),
    payload_entry<ScheduledTaskTriggered, kScheduledTaskTriggered>(),
    payload_entry<AgentProcessingStarted, kAgentProcessingStarted>(),
    payload_entry<AgentProcessingCompleted, kAgentProcessingCompleted>(),
    payload_entry<LlmCallStarted, kLlmCallStarted>(),
    payload_entry<LlmCallCompleted, kLlmCallCompleted>(),
    payload_entry<ToolCallRequested, kToolCallRequested>(),
    payload_entry<ApprovalRequested, kApprovalRequested>(),
    payload_entry<ApprovalGranted, kApprovalGranted>(),
    payload_entry<ApprovalDenied, kApprovalDenied>(),
    payload_entry<ReasoningRequested, kReasoningRequested>(),
    payload_entry<ReasoningAnswered, kReasoningAnswered>(),
    payload_entry<ToolCallCompleted, kToolCallCompleted>(),
    payload_entry<IntentionEmitted, kIntentionEmitted>(),
    payload_entry<IntentionEvaluated, kIntentionEvaluated>(),
    payload_entry<ResponseReady, kResponseReady>(),
    payload_entry<WorkflowStarted, kWorkflowStarted>(),
    payload_entry<WorkflowNodeStarted, kWorkflowNodeStarted>(),
    payload_entry<WorkflowNodeCompleted, kWorkflowNodeCompleted>(),
    payload_entry<WorkflowCompleted, kWorkflowCompleted>(),
    payload_entry<StepSkipped, kStepSkipped>(),
    payload_entry<OutputResolved, kOutputResolved>(),
    payload_entry<MemoryWritten, kMemoryWritten>(),
    payload_entry<MemoryDeleted, kMemoryDeleted>(),
    payload_entry<ContextCompacted, kContextCompacted>(),
    payload_entry<ShellSessionStarted, kShellSessionStarted>(),
    payload_entry<ShellSessionClosed, kShellSessionClosed>(),
    payload_entry<PipelineRequested, kPipelineRequested>(),
    payload_entry<PipelineCompleted, kPipelineCompleted>(),
    payload_entry<McpServerConnected, kMcpServerConnected>(),
    payload_entry<McpServerDisconnected, kMcpServerDisconnected>(),
    payload_entry<ResumeForked, kResumeForked>(),
    payload_entry<OutboundDispatched, kOutboundDispatched>(),
    payload_entry<OutboundFailed, kOutboundFailed>(),
}};

}  // namespace

// The index is used unchecked and must be below kKindCount. The callers in kind_read.cpp pass one
// that kind_index_from_type_name returned for a known name.
JsonResult<EventKind> read_payload(std::size_t kind_index, JsonReader& reader) {
  return kPayloads[kind_index].from_text(reader);
}

// Has the same requirement on the index. The value is only read, so it stays with the caller.
JsonResult<EventKind> payload_from(std::size_t kind_index, const JsonValue& value) {
  return kPayloads[kind_index].from_value(value);
}

// The text for the unknown-variant error, in the order of kKindNames. It is joined on the first
// call and reused afterwards, and the reference stays valid until the program ends.
const std::string& kind_name_list() {
  static const std::string list = [] {
    // These views point into kKindNames and are needed only while one_of joins them, so the vector
    // can go when the lambda returns.
    std::vector<std::string_view> names;
    for (const auto& k : kKindNames) names.push_back(k.type_name);
    return msg::one_of(names);
  }();
  return list;
}

}  // namespace kavo::events
