/*
 * Checks how an event kind is read from JSON: which texts are accepted, which defaults fill absent
 * fields, and the message and position of a failure. read_kind() passes a text to
 * EventKind::from_json() and then insists that nothing follows. The order of the members decides
 * the path: with "type" first the payload can be read straight from the text, with "data" first it
 * has to be held as a parsed value until the name is known. The payload table sends the same data
 * down both paths through type_first() and data_first(), and outcome() turns a result into one
 * string to compare.
 */
#include <gtest/gtest.h>

#include "events/event_kind.hpp"
#include "events/payload_read.hpp"
#include "test_ids.hpp"
#include "util/json/reader.hpp"

namespace kavo::events {
namespace {

using llm::Message;

// Reads a whole text as one kind value, as the Python constructor does.
util::JsonResult<EventKind> read_kind(std::string_view text) {
  util::JsonReader reader(text);
  auto kind = EventKind::from_json(reader);
  // A failure inside the value wins over whatever comes after it, since the end is looked at only
  // once a kind has been read.
  if (!kind) return kind;
  // Without this step a complete kind with more text behind it, such as the case below that ends
  // in " 1", would count as read instead of failing with trailing characters.
  if (auto end = reader.end_document(); !end) return std::unexpected(end.error());
  return kind;
}

// Both arguments are pasted in unescaped, so the name must need no escaping and the data must
// already be JSON text: a string payload is passed with its quotes, as "x".
std::string type_first(std::string_view name, std::string_view data) {
  return R"({"type":")" + std::string(name) + R"(","data":)" + std::string(data) + "}";
}

std::string data_first(std::string_view name, std::string_view data) {
  return R"({"data":)" + std::string(data) + R"(,"type":")" + std::string(name) + "\"}";
}

// Uses message(), which leaves out the position, because the same error is reported at different
// columns in the two layouts. display() adds the position, which the last test here relies on.
std::string outcome(const util::JsonResult<EventKind>& kind) {
  return kind ? std::string("ok") : kind.error().message();
}

// One payload read both ways: straight from the text ("type" first) and from a parsed
// value ("data" first). `value_path` is set where the two are meant to differ.
struct PayloadCase {
  // Must be a real kind: an unknown name would be reported in place of the payload's own error.
  std::string kind;
  std::string data;
  std::string text_path;  // "ok" or the message without position
  // Empty means the same as text_path, so an expected result can never itself be the empty string.
  std::string value_path = {};
};

// The "via" rows cover a value tagged by its own "form" member. Step has no members, so
// "skipped":5 beside it is passed over, while any_of requires "skipped" and checks its type. In an
// object, a numeric form is an index that only the parsed-value path accepts: 0 is step, 1 is
// any_of, and 2 is out of range. The array spelling puts the form first and the members behind it,
// so ["step",1,2] has two elements too many and ["any_of"] one too few.
TEST(PayloadRead, BothWaysGiveTheSameResultsAndTheStatedMessages) {
  // The spelling of a number picks its message. 65536 is one past the u16 limit and so an invalid
  // value, while 200.0 is an invalid type although it is whole. An integer beyond 64 bits is
  // treated as floating point: 9223372036854775808 still fits u64 and is an invalid value for i64,
  // but 18446744073709551616 and -9223372036854775809 fit neither type and become invalid types.
  // Null is not the same as absent: "replayed" may be left out but may not be null, whereas
  // "previous_value_seq" in MemoryWritten accepts null.
  const PayloadCase cases[] = {
      {"WorkflowCompleted", R"({"Success":true})", "missing field `success`"},
      {"WorkflowCompleted", "[true]",
       "invalid type: sequence, expected struct variant EventKind::WorkflowCompleted"},
      {"WorkflowCompleted", R"("x")",
       R"(invalid type: string "x", expected struct variant EventKind::WorkflowCompleted)"},
      {"ToolCallCompleted", "null",
       "invalid type: null, expected struct variant EventKind::ToolCallCompleted"},
      {"WorkflowCompleted", R"({"success":true,"success":false})", "duplicate field `success`"},
      {"WorkflowCompleted", R"({"success":null})", "invalid type: null, expected a boolean"},
      {"WorkflowCompleted", R"({"success":1})", "invalid type: integer `1`, expected a boolean"},
      {"ToolCallCompleted",
       R"({"call_id":"c","result_preview":"p","is_error":false,"duration_ms":1})", "ok"},
      {"ToolCallCompleted", R"({"call_id":"c","result_preview":"p","duration_ms":1})",
       "missing field `is_error`"},
      {"ToolCallCompleted",
       R"({"call_id":"c","result_preview":"p","is_error":false,"duration_ms":1,"replayed":null})",
       "invalid type: null, expected a boolean"},
      {"ReasoningAnswered", R"({"request_id":"r","stream_id":"s","answer":"a","answered_by":"b"})",
       "ok"},
      {"OutboundDispatched", R"({"sink":"a","sink_type":"b","status":65535,"triggered_by":"c"})",
       "ok"},
      {"OutboundDispatched", R"({"sink":"a","sink_type":"b","status":65536,"triggered_by":"c"})",
       "invalid value: integer `65536`, expected u16"},
      {"OutboundDispatched", R"({"sink":"a","sink_type":"b","status":-1,"triggered_by":"c"})",
       "invalid value: integer `-1`, expected u16"},
      {"OutboundDispatched", R"({"sink":"a","sink_type":"b","status":200.0,"triggered_by":"c"})",
       "invalid type: floating point `200.0`, expected u16"},
      {"ShellSessionStarted", R"({"stream_id":"s","pid":4294967296,"shell_path":"sh"})",
       "invalid value: integer `4294967296`, expected u32"},
      {"LlmCallStarted", R"({"iteration":-1,"message_count":0,"approx_context_chars":0})",
       "invalid value: integer `-1`, expected usize"},
      {"McpServerConnected", R"({"server":"s","tool_count":"5"})",
       R"(invalid type: string "5", expected usize)"},
      {"WorkflowStarted", R"({"user_message":"m","node_count":1e2})",
       "invalid type: floating point `100.0`, expected usize"},
      {"ToolCallCompleted",
       R"({"call_id":"c","result_preview":"p","is_error":false,"duration_ms":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"ContextCompacted", R"({"replaces_seq_range":[1,2],"summary":"s","bytes_saved":-5})", "ok"},
      {"ContextCompacted",
       R"({"replaces_seq_range":[1,2],"summary":"s","bytes_saved":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"ContextCompacted",
       R"({"replaces_seq_range":[1,2],"summary":"s","bytes_saved":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {"ContextCompacted", R"({"replaces_seq_range":[1],"summary":"s","bytes_saved":0})",
       "invalid length 1, expected a tuple of size 2"},
      {"ContextCompacted", R"({"replaces_seq_range":["a"],"summary":"s","bytes_saved":0})",
       R"(invalid type: string "a", expected u64)"},
      {"ContextCompacted", R"({"replaces_seq_range":{},"summary":"s","bytes_saved":0})",
       "invalid type: map, expected a tuple of size 2"},
      {"ContextCompacted", R"({"replaces_seq_range":[1,2,3],"summary":"s","bytes_saved":0})",
       "trailing characters", "invalid length 3, expected 2 elements in sequence"},
      {"ContextCompacted", R"({"replaces_seq_range":[1,-2],"summary":"s","bytes_saved":0})",
       "invalid value: integer `-2`, expected u64"},
      {"PipelineRequested", R"({"pipeline":"p","inputs":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      {"PipelineRequested", R"({"pipeline":"p","inputs":[]})",
       "invalid type: sequence, expected a map"},
      {"MemoryWritten", R"({"key":"k","value":"v","previous_value_seq":null})", "ok"},
      {"MemoryDeleted", R"({"key":"k","previous_value_seq":null})",
       "invalid type: null, expected u64"},
      {"ResumeForked",
       R"({"parent_stream_id":"p","parent_correlation_id":"abcd","fork_at_step":"s"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4"},
      {"OutputResolved", R"({"chosen_step":"s","via":{"form":"step","skipped":5}})", "ok"},
      {"OutputResolved", R"({"chosen_step":"s","via":{"form":"any_of"}})",
       "missing field `skipped`"},
      {"OutputResolved", R"({"chosen_step":"s","via":{"form":"any_of","skipped":[],"skipped":[]}})",
       "duplicate field `skipped`"},
      {"OutputResolved", R"({"chosen_step":"s","via":{"skipped":"a","form":"any_of"}})",
       R"(invalid type: string "a", expected a sequence)"},
      {"OutputResolved", R"({"chosen_step":"s","via":{"form":"any_of","skipped":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {"OutputResolved", R"({"chosen_step":"s","via":{}})", "missing field `form`"},
      {"OutputResolved", R"({"chosen_step":"s","via":{"form":"step","form":"step"}})",
       "duplicate field `form`"},
      {"OutputResolved", R"({"chosen_step":"s","via":{"form":"Step"}})",
       "unknown variant `Step`, expected `step` or `any_of`"},
      {"OutputResolved", R"({"chosen_step":"s","via":"step"})",
       R"(invalid type: string "step", expected internally tagged enum OutputResolutionVia)"},
      {"OutputResolved", R"({"chosen_step":"s","via":null})",
       "invalid type: null, expected internally tagged enum OutputResolutionVia"},
      {"OutputResolved", R"({"chosen_step":"s","via":["any_of",["a","b"]]})", "ok"},
      {"OutputResolved", R"({"chosen_step":"s","via":[]})", "missing field `form`"},
      {"OutputResolved", R"({"chosen_step":"s","via":["step",1,2]})",
       "invalid length 2, expected 0 elements in sequence"},
      {"OutputResolved", R"({"chosen_step":"s","via":["any_of"]})",
       "invalid length 0, expected struct variant OutputResolutionVia::AnyOf with 1 element"},
      {"OutputResolved", R"({"chosen_step":"s","via":["any_of",[],[]]})",
       "invalid length 2, expected 1 element in sequence"},
      {"OutputResolved", R"({"chosen_step":"s","via":{"form":0}})",
       "invalid type: integer `0`, expected variant identifier", "ok"},
      {"OutputResolved", R"({"chosen_step":"s","via":{"form":1,"skipped":[]}})",
       "invalid type: integer `1`, expected variant identifier", "ok"},
      {"OutputResolved", R"({"chosen_step":"s","via":{"form":2}})",
       "invalid type: integer `2`, expected variant identifier",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"OutputResolved", R"({"chosen_step":"s","via":{"form":-1}})",
       "invalid type: integer `-1`, expected variant identifier"},
      {"OutputResolved", R"({"chosen_step":"s","via":{"form":0.0}})",
       "invalid type: floating point `0.0`, expected variant identifier"},
      {"UserMessageReceived", R"({"content":"System","connector":"c"})",
       "invalid type: unit variant, expected newtype variant"},
      {"UserMessageReceived", R"({"content":{"User":"a","System":"b"},"connector":"c"})",
       "expected value", "invalid value: map, expected map with a single key"},
      {"UserMessageReceived", R"({"content":{},"connector":"c"})", "expected value",
       "invalid value: map, expected map with a single key"},
      {"UserMessageReceived", R"({"content":[],"connector":"c"})", "expected value",
       "invalid type: sequence, expected string or map"},
      {"UserMessageReceived", R"({"content":{"Assistant":5},"connector":"c"})",
       "invalid type: integer `5`, expected struct variant Message::Assistant",
       "invalid type: integer `5`, expected struct variant"},
      {"UserMessageReceived", R"({"content":{"Assistant":[null,[],1]},"connector":"c"})",
       "trailing characters", "invalid length 3, expected 2 elements in sequence"},
      {"UserMessageReceived", R"({"content":{"UserMultimodal":[[],1]},"connector":"c"})",
       "trailing characters", "invalid length 2, expected 1 element in sequence"},
      {"LlmCallCompleted", R"({"has_tool_calls":false})", "ok"},
      {"LlmCallCompleted",
       R"({"has_tool_calls":false,"usage":{"input_tokens":1,"output_tokens":2,"extra":[1]}})",
       "ok"},
      {"LlmCallCompleted", R"({"has_tool_calls":false,"usage":[1,2,3,4,5]})", "trailing characters",
       "invalid length 5, expected 4 elements in sequence"},
      {"LlmCallCompleted", R"({"has_tool_calls":false,"usage":"x"})",
       R"(invalid type: string "x", expected struct TokenUsage)"},
  };
  // The paths give different messages where the parsed value knows more than the text reader does
  // at that point. For a range of [1,2,3] the text path takes two numbers, meets a third where the
  // bracket should close, and says trailing characters; the parsed value knows its length and says
  // invalid length 3. In the same way a content of {} is just "expected value" in the text, but a
  // map without its single key once parsed.
  for (const auto& c : cases) {
    const std::string value_expected = c.value_path.empty() ? c.text_path : c.value_path;
    // EXPECT lets the loop go on, so one run shows each row that broke, and the printed kind and
    // data tell which one it was.
    EXPECT_EQ(outcome(read_kind(type_first(c.kind, c.data))), c.text_path)
        << c.kind << " " << c.data;
    EXPECT_EQ(outcome(read_kind(data_first(c.kind, c.data))), value_expected)
        << c.kind << " " << c.data;
  }
}

// A default belongs to a field of one kind, not to a field name: "is_error" is required in
// ToolCallCompleted, as the table above shows, but falls back to false in ReasoningAnswered.
TEST(PayloadRead, AbsentFieldsTakeTheirDefaults) {
  auto completed = read_kind(
      type_first("ToolCallCompleted",
                 R"({"call_id":"c","result_preview":"p","is_error":true,"duration_ms":7})"));
  ASSERT_TRUE(completed.has_value());
  // The second and the last member are missing from the text and are expected as an empty string
  // and false; the other four come from the text.
  EXPECT_EQ(completed->payload(), EventPayload(ToolCallCompleted{"c", "", "p", true, 7, false}));

  // With "data" first, this shows that a default is also filled in when the payload comes from a
  // parsed value.
  auto answered = read_kind(data_first(
      "ReasoningAnswered", R"({"request_id":"r","stream_id":"s","answer":"a","answered_by":"b"})"));
  ASSERT_TRUE(answered.has_value());
  EXPECT_FALSE(std::get<ReasoningAnswered>(answered->payload()).is_error);

  // Keys of a map may repeat, unlike the fields of a payload, and the last one wins: "a" is "1"
  // and then "3", so two entries remain.
  auto inputs = read_kind(
      type_first("PipelineRequested", R"({"pipeline":"p","inputs":{"a":"1","b":"2","a":"3"}})"));
  ASSERT_TRUE(inputs.has_value());
  EXPECT_EQ(std::get<PipelineRequested>(inputs->payload()).inputs,
            (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));

  // The array names the variant by its index and then gives its member, so 1 followed by ["a","b"]
  // reads as any_of with two skipped steps.
  auto via = read_kind(data_first("OutputResolved", R"({"chosen_step":"s","via":[1,["a","b"]]})"));
  ASSERT_TRUE(via.has_value()) << via.error().display();
  EXPECT_EQ(std::get<OutputResolved>(via->payload()).via, OutputResolutionVia::any_of({"a", "b"}));
}

// A kind's name must match exactly, including its case. In an object, "type" may also be a map
// with the name as its single key and null as the value; true in place of null is refused. The
// array spelling is stricter and takes the name only as a plain string, so the same map fails
// there. A number is refused in both spellings, but with different messages.
TEST(KindRead, KindValuesFailWithTheirMessage) {
  // The names come from the same library as the messages, so the expected texts follow when the
  // list of kinds changes. What is pinned here is the wording around the list.
  const std::string all = kind_name_list();
  // A repeated member is reported before the content of its second copy matters: {"success":true}
  // followed by a second "data" of {} gives duplicate field `data`, not a missing `success`. This
  // holds even when the kind was already complete, so the reader must go on to the closing brace.
  // Unknown members are skipped whatever they hold. When both members are missing, `type` is the
  // one named.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"user_message_received","data":{}})",
       "unknown variant `user_message_received`, expected " + all},
      {R"({"type":"usermessagereceived","data":{}})",
       "unknown variant `usermessagereceived`, expected " + all},
      {R"({"type":{"WorkflowCompleted":null},"data":{"success":true}})", "ok"},
      {R"({"type":{"WorkflowCompleted":true},"data":{"success":true}})",
       "invalid type: boolean `true`, expected unit"},
      {R"({"type":{"WorkflowCompleted":null,"x":1},"data":{}})", "expected value"},
      {R"({"type":5,"data":{}})", "expected value"},
      {R"({"type":null,"data":{}})", "expected value"},
      {R"({"type":"WorkflowCompleted"})", "missing field `data`"},
      {R"({"data":{"success":true}})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"x":1})", "missing field `type`"},
      {R"({"type":"WorkflowCompleted","type":"WorkflowCompleted","data":{}})",
       "duplicate field `type`"},
      {R"({"type":"WorkflowCompleted","data":{"success":true},"type":"WorkflowCompleted"})",
       "duplicate field `type`"},
      {R"({"data":{},"data":{},"type":"WorkflowCompleted"})", "duplicate field `data`"},
      {R"({"data":{"success":true},"type":"WorkflowCompleted","data":{}})",
       "duplicate field `data`"},
      {R"({"a":[{}],"type":"WorkflowCompleted","b":null,"data":{"success":true},"c":"d"})", "ok"},
      {R"(["WorkflowCompleted",{"success":true}])", "ok"},
      {R"(["WorkflowCompleted"])", "invalid length 1, expected adjacently tagged enum EventKind"},
      {R"([])", "invalid length 0, expected adjacently tagged enum EventKind"},
      {R"([5,{}])", "invalid type: integer `5`, expected variant identifier"},
      {R"([{"WorkflowCompleted":null},{}])", "invalid type: map, expected variant identifier"},
      {R"(["WorkflowCompleted",{"success":true},1])", "trailing characters"},
      {R"(["WorkflowCompleted",{"success":true},])", "trailing comma"},
      {R"("WorkflowCompleted")",
       R"(invalid type: string "WorkflowCompleted", expected adjacently tagged enum EventKind)"},
      {R"({"type":"WorkflowCompleted","data":{"success":true}} 1)", "trailing characters"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(outcome(read_kind(text)), message) << text;
}

// With "type" first, the position is where reading the payload failed: the 1 is column 47, and for
// {} the closing brace is column 37. With "data" first, the payload is judged only once the name
// is known, so the position lies just behind the name. Its closing quote is column 48 and the
// error says 49, whether a brace or a space stands there, although the offending 1 was back at
// column 20.
TEST(KindRead, FailuresInAParsedPayloadAreReportedBehindTheName) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"WorkflowCompleted","data":{"success":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 47"},
      {R"({"data":{"success":1},"type":"WorkflowCompleted"})",
       "invalid type: integer `1`, expected a boolean at line 1 column 49"},
      {R"({"data":{"success":1},"type":"WorkflowCompleted" ,"x":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 49"},
      {R"({"type":"WorkflowCompleted","data":{}})", "missing field `success` at line 1 column 37"},
      {"{\n\"type\": \"Nope\"",
       "unknown variant `Nope`, expected " + kind_name_list() + " at line 2 column 14"},
  };
  for (const auto& [text, message] : cases) {
    auto kind = read_kind(text);
    // error() may be called only on a failed result, so a text that is accepted has to end the
    // test here.
    ASSERT_FALSE(kind.has_value()) << text;
    EXPECT_EQ(kind.error().display(), message);
  }
}

}  // namespace
}  // namespace kavo::events
