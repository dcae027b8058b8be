/*
 * Pins the exact JSON that event kinds produce, both as text and as a nlohmann value, together
 * with their names and tags. A table pairs sample kinds with the two expected payloads, and one
 * loop checks text, value and tag for each row and then compares the value with the parsed text
 * node by node. The remaining tests cover name lookup, two kinds with equal payloads, integers at
 * the ends of their range, key order and invalid UTF-8. Text keeps members in declared order while
 * the value sorts them, which is why the table needs two payload strings.
 */
#include "events/event_kind.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "test_ids.hpp"

namespace kavo::events {
namespace {

using llm::Message;
using testing::kFixedId;

// One row of the table. The strings hold only the payload, and the test wraps them with the kind's
// name, so a row does not repeat it.
struct KindCase {
  EventKind kind;
  std::string data_text;   // payload members in declared order
  std::string data_value;  // the value's payload written out: members in byte order
};

// At least one case per kind, in kind order; a few kinds get extra cases for their
// optional members and variant forms.
std::vector<KindCase> kind_cases() {
  // Rows must follow the index order of EventKind, and rows of the same kind must stand together,
  // because the test rejects an index lower than the one before. A new kind needs a row at its own
  // place. Tool arguments and intention data are strings that happen to hold JSON, so their quotes
  // appear escaped and they are not nested as objects. Pipeline inputs come out sorted by key in
  // both strings, so topic and lang are written as lang, then topic. An any_of with nothing
  // skipped still writes an empty array, whereas step has no skipped member.
  return {
      {UserMessageReceived{Message::user("hi"), "stdin"},
       R"({"content":{"User":"hi"},"connector":"stdin"})",
       R"({"connector":"stdin","content":{"User":"hi"}})"},
      {ScheduledTaskTriggered{"e1", "run"}, R"({"entry_id":"e1","task":"run"})",
       R"({"entry_id":"e1","task":"run"})"},
      {AgentProcessingStarted{"c1"}, R"({"conversation_id":"c1"})", R"({"conversation_id":"c1"})"},
      {AgentProcessingCompleted{"c1", false}, R"({"conversation_id":"c1","success":false})",
       R"({"conversation_id":"c1","success":false})"},
      {LlmCallStarted{1, 2, 300}, R"({"iteration":1,"message_count":2,"approx_context_chars":300})",
       R"({"approx_context_chars":300,"iteration":1,"message_count":2})"},
      {LlmCallCompleted{std::nullopt, false, std::nullopt, std::nullopt},
       R"({"response_message":null,"has_tool_calls":false,"usage":null,"content_preview":null})",
       R"({"content_preview":null,"has_tool_calls":false,"response_message":null,"usage":null})"},
      {LlmCallCompleted{Message::assistant("ok", {{"c1", "read_file", R"({"path":"a"})"}}), true,
                        llm::TokenUsage{10, 5, 0, 0}, "ok"},
       R"({"response_message":{"Assistant":{"content":"ok","tool_calls":[{"id":"c1","name":"read_file","arguments":"{\"path\":\"a\"}"}]}},)"
       R"("has_tool_calls":true,"usage":{"input_tokens":10,"output_tokens":5,"cached_input_tokens":0,"cache_creation_tokens":0},"content_preview":"ok"})",
       R"({"content_preview":"ok","has_tool_calls":true,"response_message":{"Assistant":{"content":"ok","tool_calls":[{"arguments":"{\"path\":\"a\"}","id":"c1","name":"read_file"}]}},)"
       R"("usage":{"cache_creation_tokens":0,"cached_input_tokens":0,"input_tokens":10,"output_tokens":5}})"},
      {ToolCallRequested{"shell", R"({"cmd":"ls"})", "c2"},
       R"({"tool_name":"shell","arguments":"{\"cmd\":\"ls\"}","call_id":"c2"})",
       R"({"arguments":"{\"cmd\":\"ls\"}","call_id":"c2","tool_name":"shell"})"},
      {ApprovalRequested{"a1", "s", "rm -rf", std::nullopt, "terminal"},
       R"({"approval_id":"a1","stream_id":"s","description":"rm -rf","explanation":null,"channel":"terminal"})",
       R"({"approval_id":"a1","channel":"terminal","description":"rm -rf","explanation":null,"stream_id":"s"})"},
      {ApprovalGranted{"a1", "s", "alice", "ok"},
       R"({"approval_id":"a1","stream_id":"s","decided_by":"alice","reason":"ok"})",
       R"({"approval_id":"a1","decided_by":"alice","reason":"ok","stream_id":"s"})"},
      {ApprovalDenied{"a1", "s", "orchestrator", std::nullopt},
       R"({"approval_id":"a1","stream_id":"s","decided_by":"orchestrator","reason":null})",
       R"({"approval_id":"a1","decided_by":"orchestrator","reason":null,"stream_id":"s"})"},
      {ReasoningRequested{"r1", "s", "why?", "terminal"},
       R"({"request_id":"r1","stream_id":"s","prompt":"why?","channel":"terminal"})",
       R"({"channel":"terminal","prompt":"why?","request_id":"r1","stream_id":"s"})"},
      {ReasoningAnswered{"r1", "s", "because", "bob", true},
       R"({"request_id":"r1","stream_id":"s","answer":"because","answered_by":"bob","is_error":true})",
       R"({"answer":"because","answered_by":"bob","is_error":true,"request_id":"r1","stream_id":"s"})"},
      {ToolCallCompleted{"c2", "out", "o", false, 42, true},
       R"({"call_id":"c2","result":"out","result_preview":"o","is_error":false,"duration_ms":42,"replayed":true})",
       R"({"call_id":"c2","duration_ms":42,"is_error":false,"replayed":true,"result":"out","result_preview":"o"})"},
      {IntentionEmitted{"shell", R"({"a":1})"},
       R"({"intention_tag":"shell","intention_data":"{\"a\":1}"})",
       R"({"intention_data":"{\"a\":1}","intention_tag":"shell"})"},
      {IntentionEvaluated{"shell", "allow"}, R"({"intention_tag":"shell","verdict":"allow"})",
       R"({"intention_tag":"shell","verdict":"allow"})"},
      {ResponseReady{"c1", "done"}, R"({"conversation_id":"c1","content":"done"})",
       R"({"content":"done","conversation_id":"c1"})"},
      {WorkflowStarted{"go", 3}, R"({"user_message":"go","node_count":3})",
       R"({"node_count":3,"user_message":"go"})"},
      {WorkflowNodeStarted{"n1", "desc"}, R"({"node_id":"n1","description":"desc"})",
       R"({"description":"desc","node_id":"n1"})"},
      {WorkflowNodeCompleted{"n1", true}, R"({"node_id":"n1","success":true})",
       R"({"node_id":"n1","success":true})"},
      {WorkflowCompleted{true}, R"({"success":true})", R"({"success":true})"},
      {StepSkipped{"s2", "when false"}, R"({"step_id":"s2","reason":"when false"})",
       R"({"reason":"when false","step_id":"s2"})"},
      {OutputResolved{"s1", OutputResolutionVia::step()},
       R"({"chosen_step":"s1","via":{"form":"step"}})",
       R"({"chosen_step":"s1","via":{"form":"step"}})"},
      {OutputResolved{"s3", OutputResolutionVia::any_of({"s2", "s1"})},
       R"({"chosen_step":"s3","via":{"form":"any_of","skipped":["s2","s1"]}})",
       R"({"chosen_step":"s3","via":{"form":"any_of","skipped":["s2","s1"]}})"},
      {OutputResolved{"s1", OutputResolutionVia::any_of({})},
       R"({"chosen_step":"s1","via":{"form":"any_of","skipped":[]}})",
       R"({"chosen_step":"s1","via":{"form":"any_of","skipped":[]}})"},
      {MemoryWritten{"k", "v", std::nullopt},
       R"({"key":"k","value":"v","previous_value_seq":null})",
       R"({"key":"k","previous_value_seq":null,"value":"v"})"},
      {MemoryWritten{"k", "v", 18446744073709551615u},
       R"({"key":"k","value":"v","previous_value_seq":18446744073709551615})",
       R"({"key":"k","previous_value_seq":18446744073709551615,"value":"v"})"},
      {MemoryDeleted{"k", 7}, R"({"key":"k","previous_value_seq":7})",
       R"({"key":"k","previous_value_seq":7})"},
      {ContextCompacted{{3, 9}, "sum", -12},
       R"({"replaces_seq_range":[3,9],"summary":"sum","bytes_saved":-12})",
       R"({"bytes_saved":-12,"replaces_seq_range":[3,9],"summary":"sum"})"},
      {ContextCompacted{{1, 2}, "s", 4096},
       R"({"replaces_seq_range":[1,2],"summary":"s","bytes_saved":4096})",
       R"({"bytes_saved":4096,"replaces_seq_range":[1,2],"summary":"s"})"},
      {ShellSessionStarted{"s", 4242, "/bin/bash"},
       R"({"stream_id":"s","pid":4242,"shell_path":"/bin/bash"})",
       R"({"pid":4242,"shell_path":"/bin/bash","stream_id":"s"})"},
      {ShellSessionClosed{"s", "lru_evict"}, R"({"stream_id":"s","reason":"lru_evict"})",
       R"({"reason":"lru_evict","stream_id":"s"})"},
      {PipelineRequested{"main", {{"topic", "x"}, {"lang", "en"}}},
       R"({"pipeline":"main","inputs":{"lang":"en","topic":"x"}})",
       R"({"inputs":{"lang":"en","topic":"x"},"pipeline":"main"})"},
      {PipelineRequested{"main", {}}, R"({"pipeline":"main","inputs":{}})",
       R"({"inputs":{},"pipeline":"main"})"},
      {PipelineCompleted{"main", false, std::nullopt, "boom"},
       R"({"pipeline":"main","success":false,"final_output":null,"error":"boom"})",
       R"({"error":"boom","final_output":null,"pipeline":"main","success":false})"},
      {McpServerConnected{"fs", 5}, R"({"server":"fs","tool_count":5})",
       R"({"server":"fs","tool_count":5})"},
      {McpServerDisconnected{"fs", "shutdown"}, R"({"server":"fs","reason":"shutdown"})",
       R"({"reason":"shutdown","server":"fs"})"},
      {ResumeForked{"pipeline-main-1", kFixedId, "s2"},
       R"({"parent_stream_id":"pipeline-main-1","parent_correlation_id":"0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a","fork_at_step":"s2"})",
       R"({"fork_at_step":"s2","parent_correlation_id":"0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a","parent_stream_id":"pipeline-main-1"})"},
      {OutboundDispatched{"hook", "http_post", 65535, "response_ready"},
       R"({"sink":"hook","sink_type":"http_post","status":65535,"triggered_by":"response_ready"})",
       R"({"sink":"hook","sink_type":"http_post","status":65535,"triggered_by":"response_ready"})"},
      {OutboundFailed{"hook", "http_post", "timeout", "response_ready"},
       R"({"sink":"hook","sink_type":"http_post","reason":"timeout","triggered_by":"response_ready"})",
       R"({"reason":"timeout","sink":"hook","sink_type":"http_post","triggered_by":"response_ready"})"},
  };
}

// Whether two values are the same tree with the same node kinds throughout: nlohmann's
// == treats a signed and an unsigned number of equal value as equal, a parser does not.
std::string node_kind(const nlohmann::json& v) {
  // The unsigned test has to come first, because is_number_integer is true for unsigned numbers as
  // well. The library's type_name says just "number" for both, which would make a mismatch message
  // useless.
  if (v.is_number_unsigned()) return "unsigned number";
  if (v.is_number_integer()) return "signed number";
  return v.type_name();
}

::testing::AssertionResult same_tree(const nlohmann::json& a, const nlohmann::json& b) {
  // Signed and unsigned integers are different node types in nlohmann, so a 7 stored as signed
  // fails here against a parsed 7, which the parser stores as unsigned.
  if (a.type() != b.type()) {
    return ::testing::AssertionFailure()
           << a.dump() << " is a " << node_kind(a) << ", " << b.dump() << " is a " << node_kind(b);
  }
  if (a.is_structured()) {
    // Equal sizes are required before the walk, since the loop tests only the first iterator for
    // its end and would otherwise run the second one past its own.
    if (a.size() != b.size())
      return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      // Object keys are sorted in nlohmann::json, so equal objects show the same key at each step.
      // The object test must stay in front, because key() throws on an array iterator.
      if (a.is_object() && ia.key() != ib.key()) {
        return ::testing::AssertionFailure() << ia.key() << " vs " << ib.key();
      }
      // The first differing child ends the walk, and its message is passed up unchanged, so the
      // failure names the innermost mismatch and not the whole tree.
      if (auto inner = same_tree(*ia, *ib); !inner) return inner;
    }
    return ::testing::AssertionSuccess();
  }
  // Only scalars get here, already known to have the same type, so the plain comparison cannot
  // hide a difference in number kind.
  if (a != b) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
  return ::testing::AssertionSuccess();
}

// The tag rule: each capital after the first starts a new word; all lower case.
std::string snake_case(std::string_view name) {
  // LlmCallStarted becomes llm_call_started. No underscore goes before the first letter, and a run
  // of capitals would be split letter by letter, so names are expected to write short forms as one
  // capitalised word, as in McpServerConnected.
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The character functions are undefined for negative values other than EOF, and plain char may
    // be signed, hence the cast.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isupper(c) && i > 0) out.push_back('_');
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

// The expected tag is computed from the type name, so a tag that departs from the naming rule
// fails even if the lookup table is consistent in itself.
TEST(EventKind, EveryKindWritesItsTextAndValueExactly) {
  std::set<std::size_t> covered;
  std::size_t previous = 0;
  for (const auto& c : kind_cases()) {
    const std::size_t index = c.kind.index();
    // Equal indexes are allowed, since a kind may have several rows. A fatal assertion stops at
    // the first row out of place.
    ASSERT_GE(index, previous) << "cases out of kind order";
    previous = index;
    covered.insert(index);
    const std::string name(c.kind.type_name());
    SCOPED_TRACE(name);
    // In the text the name comes before the payload. In the value dumped below, data comes before
    // type because the keys are sorted.
    EXPECT_EQ(c.kind.to_json_text(), R"({"type":")" + name + R"(","data":)" + c.data_text + "}");
    EXPECT_EQ(c.kind.to_json_value().dump(),
              R"({"data":)" + c.data_value + R"(,"type":")" + name + "\"}");
    EXPECT_EQ(c.kind.kind_tag(), snake_case(name));
    // The value holds what a reader of the text would get, down to the number kinds.
    EXPECT_TRUE(same_tree(c.kind.to_json_value(), nlohmann::json::parse(c.kind.to_json_text())));
  }
  // The set ignores repeated rows, so its size is the number of different kinds seen. A kind
  // without a row leaves it short of kKindCount.
  EXPECT_EQ(covered.size(), kKindCount);
}

TEST(EventKind, NamesAndTagsAreDistinctAndLookUpBothWays) {
  // Duplicates collapse in a set, so the two sizes checked after the loop equal kKindCount only if
  // no name or tag occurs twice.
  std::set<std::string_view> names, tags;
  for (std::size_t i = 0; i < kKindCount; ++i) {
    names.insert(kKindNames[i].type_name);
    tags.insert(kKindNames[i].kind_tag);
    // Each entry must lead back to its own position, which ties the order of kKindNames to the
    // indexes the lookups return.
    EXPECT_EQ(kind_index_from_type_name(kKindNames[i].type_name), i);
    EXPECT_EQ(kind_index_from_tag(kKindNames[i].kind_tag), i);
  }
  EXPECT_EQ(names.size(), kKindCount);
  EXPECT_EQ(tags.size(), kKindCount);
  // Names and tags are never confused with each other, nor matched loosely.
  EXPECT_EQ(kind_index_from_type_name("workflow_completed"), std::nullopt);
  // Each lookup is tried with the other's spelling of a real kind, and it must give no index
  // instead of falling back to the other column.
  EXPECT_EQ(kind_index_from_tag("WorkflowCompleted"), std::nullopt);
  EXPECT_EQ(kind_index_from_type_name("workflowcompleted"), std::nullopt);
}

// The two payloads have the same members, so only the name tells a grant from a denial. Mixing
// them up would still give well-formed JSON.
TEST(EventKind, GrantedAndDeniedDifferOnlyInTheirName) {
  const EventKind granted = ApprovalGranted{"a", "s", "me", "fine"};
  const EventKind denied = ApprovalDenied{"a", "s", "me", "fine"};
  std::string denied_text = denied.to_json_text();
  // The length 14 is that of ApprovalDenied and has to change with the name. The replacement is
  // one character longer, which std::string::replace allows.
  denied_text.replace(denied_text.find("ApprovalDenied"), 14, "ApprovalGranted");
  EXPECT_EQ(granted.to_json_text(), denied_text);
  EXPECT_EQ(granted.to_json_value()["data"], denied.to_json_value()["data"]);
  EXPECT_EQ(granted.kind_tag(), "approval_granted");
  EXPECT_EQ(denied.kind_tag(), "approval_denied");
}

TEST(EventKind, ValueKeepsNegativeAndLargeIntegersExact) {
  // The lowest 64-bit integer is written as a subtraction because 9223372036854775808 does not fit
  // a signed 64-bit literal before the minus is applied.
  const EventKind compacted = ContextCompacted{{1, 2}, "", -9223372036854775807 - 1};
  const auto value = compacted.to_json_value();
  EXPECT_TRUE(value["data"]["bytes_saved"].is_number_integer());
  // The exact value is compared because a detour through double would lose low digits for many
  // integers of this size.
  EXPECT_EQ(value["data"]["bytes_saved"].get<std::int64_t>(), -9223372036854775807 - 1);
  const EventKind started = ShellSessionStarted{"s", 4294967295u, "sh"};
  // The largest unsigned 32-bit number would turn into -1 if it passed through a signed 32-bit
  // type, and the node would then no longer be unsigned.
  EXPECT_TRUE(started.to_json_value()["data"]["pid"].is_number_unsigned());
}

TEST(EventKind, TextsKeepWhatTheValueFormMustNotReorder) {
  // Inputs whose names differ in their first letter come out in byte order, with
  // upper case before lower case, in both forms.
  const EventKind requested = PipelineRequested{"p", {{"b", "2"}, {"a", "1"}, {"B", "3"}}};
  // Byte order puts B (0x42) before a (0x61) and b (0x62), whatever order the inputs were given
  // in.
  EXPECT_EQ(requested.to_json_value()["data"]["inputs"].dump(), R"({"B":"3","a":"1","b":"2"})");
}

TEST(EventKind, InvalidUtf8IsReplacedInTextAndValueAlike) {
  // The first string ends in a byte that can never occur in UTF-8. The second ends in the first
  // two bytes of a three-byte sequence, and that cut-off pair must become one replacement
  // character, not two.
  const EventKind kind = StepSkipped{"s\xFF", "bad \xE2\x82"};
  // These bytes are U+FFFD in UTF-8. The replacement has to happen before the string enters the
  // value, because nlohmann's dump throws on invalid UTF-8 by default.
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(kind.to_json_text(), R"({"type":"StepSkipped","data":{"step_id":"s)" + replacement +
                                     R"(","reason":"bad )" + replacement + R"("}})");
  // The value dumps without throwing and agrees with the text.
  EXPECT_EQ(kind.to_json_value()["data"].dump(),
            R"({"reason":"bad )" + replacement + R"(","step_id":"s)" + replacement + R"("})");
}

}  // namespace
}  // namespace kavo::events
