/*
 * Checks how describe_event turns an event into the label, icon, tone, depth, summary and detail
 * that are shown for it, and how tone_colour turns a tone into a terminal sequence. Two tables,
 * one covering the event kinds and one for special forms, go through expect_case, which builds an
 * event around the payload and compares the six results. Separate tests cover what the tables
 * can't show well: where a summary is cut, and how control characters are replaced before the cut
 * is measured.
 */
#include "cli/event_display.hpp"

#include <gtest/gtest.h>

#include <set>

#include "util/id/uuid_parse.hpp"

namespace kavo::cli {
namespace {

using namespace events;
using llm::ContentPart;
using llm::Message;

// One payload and the exact look it must produce. Summary and detail are compared whole, so
// trailing spaces and line ends in the expected texts count.
struct Case {
  const char* name;
  EventKind kind;
  std::string label;
  std::string icon;
  // The number that tone_colour takes. The tables use 0 to 6; outcomes that went well mostly have
  // 1 and failures have 2.
  int tone;
  // Nesting level: 0 for messages, workflows, pipelines and connections, 1 for steps, memory and
  // shells, 2 for model calls, tools and approvals.
  int depth;
  std::string summary;
  std::string detail;
};

// The resume case expects this same text back in its detail, in lower case and with the dashes.
const util::Uuid kCorr = util::parse_uuid("0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a").value();

// Several rows fix which fields are left out. Of the four token counts only the first two are
// shown, a finished tool call shows its shorter text "ok" and not "full result", and the reason of
// a granted approval is in the detail alone, while that of a denied one is also in the summary. A
// context of 5000 chars shows as ~4k, not 5k. Pipeline inputs come out in key order, lang before
// task, although they are given the other way round.
std::vector<Case> every_kind() {
  return {
      {"user message", UserMessageReceived{Message::user("hello"), "stdin"}, "User", "@", 4, 0,
       "stdin: hello", "connector: stdin\nhello"},
      {"scheduled", ScheduledTaskTriggered{"daily", "sum up"}, "Scheduled", "*", 4, 0,
       "daily: sum up", "entry: daily\ntask: sum up"},
      {"processing", AgentProcessingStarted{"c1"}, "Processing", "\u25B8", 0, 1, "conversation=c1",
       "conversation: c1"},
      {"processing failed", AgentProcessingCompleted{"c1", false}, "Completed", "\u2717", 2, 1,
       "FAIL conversation=c1", "conversation: c1\nsuccess: false"},
      {"llm call", LlmCallStarted{3, 7, 5000}, "LLM call", "\u00B7", 0, 2, "iter=3 msgs=7 ~4k",
       "iteration: 3\nmessages: 7\ncontext: 5000 chars (~4k)"},
      {"llm done", LlmCallCompleted{std::nullopt, true, llm::TokenUsage{12, 5, 1, 2}, "Hi"},
       "LLM done", "\u2713", 1, 2, "tokens=12in/5out +tools Hi",
       "tokens: 12in/5out\ntool_calls: true\nresponse: Hi"},
      {"tool requested", ToolCallRequested{"shell", R"({"cmd":"ls"})", "t1"}, "Tool: shell",
       "\u2699", 5, 2, R"({"cmd":"ls"})", "call_id: t1\ntool: shell\nargs: {\"cmd\":\"ls\"}"},
      {"approval", ApprovalRequested{"a1", "s", "rm it", "risky", "terminal"}, "Approval", "?", 3,
       2, "terminal: rm it", "id: a1\nchannel: terminal\nrm it\nexplanation: risky"},
      {"granted with reason", ApprovalGranted{"a1", "s", "alice", "fine"}, "Approved", "\u2713", 1,
       2, "by alice", "id: a1\ndecided_by: alice\nreason: fine"},
      {"denied with reason", ApprovalDenied{"a1", "s", "bob", "no"}, "Denied", "\u2717", 2, 2,
       "by bob: no", "id: a1\ndecided_by: bob\nreason: no"},
      {"reasoning", ReasoningRequested{"r1", "s", "why?", "terminal"}, "Reasoning", "?", 3, 2,
       "terminal: why?", "id: r1\nchannel: terminal\nwhy?"},
      {"reasoned", ReasoningAnswered{"r1", "s", "because", "bob", false}, "Reasoned", "\u21B3", 1,
       2, "by bob: because", "id: r1\nanswered_by: bob\nbecause"},
      {"tool done", ToolCallCompleted{"t1", "full result", "ok", false, 12, true}, "Tool done",
       "\u2713", 1, 2, "12ms ok", "call_id: t1\nduration: 12ms\nerror: false\nresult: ok"},
      {"intention", IntentionEmitted{"shell", R"({"a":1})"}, "Intention", "!", 3, 2, "shell",
       "tag: shell\ndata: {\"a\":1}"},
      {"contract", IntentionEvaluated{"write_file", "deny"}, "Contract", "=", 3, 2,
       "write_file: deny", "tag: write_file\nverdict: deny"},
      {"response", ResponseReady{"c1", "the answer"}, "Response", "\u00BB", 1, 0, "the answer",
       "conversation: c1\nthe answer"},
      {"workflow", WorkflowStarted{"go", 3}, "Workflow", "\u25C6", 4, 0, "3 node(s) \u2014 go",
       "nodes: 3\nmessage: go"},
      {"node started", WorkflowNodeStarted{"n1", "draft"}, "WF:n1", "\u25B8", 4, 1, "draft",
       "node: n1\ndraft"},
      {"node done", WorkflowNodeCompleted{"n1", true}, "WF:n1", "\u2713", 1, 1, "ok",
       "node: n1\nsuccess: true"},
      {"workflow failed", WorkflowCompleted{false}, "WF done", "\u2717", 2, 0, "FAIL",
       "success: false"},
      {"skipped", StepSkipped{"s2", "when=false"}, "WF:s2", "\u2298", 6, 1, "skipped (when=false)",
       "step: s2\nreason: when=false"},
      {"output by step", OutputResolved{"s3", OutputResolutionVia::step()}, "Output", "\u21B3", 4,
       0, "\u2192 s3", "chosen: s3\nvia: step"},
      {"memory", MemoryWritten{"k", "v", std::nullopt}, "Memory", "+", 4, 1, "k = v",
       "key: k\nvalue: v"},
      {"memory deleted", MemoryDeleted{"k", 4}, "Memory del", "\u2717", 3, 1, "k", "key: k"},
      {"compacted", ContextCompacted{{2, 9}, "sum", 120}, "Compact", "~", 4, 1,
       "seq=2..=9 +120 bytes", "replaces: 2..=9\nbytes_saved: 120\nsummary: sum"},
      {"shell", ShellSessionStarted{"run-1", 42, "/bin/bash"}, "Shell", "$", 4, 1,
       "/bin/bash pid=42", "stream: run-1\nshell: /bin/bash\npid: 42"},
      {"shell closed", ShellSessionClosed{"run-1", "idle"}, "Shell closed", "$", 6, 1,
       "reason=idle", "stream: run-1\nreason: idle"},
      {"pipeline", PipelineRequested{"main", {{"task", "hi"}, {"lang", "en"}}}, "Pipeline",
       "\u25CF", 4, 0, "pipeline=main inputs=[lang, task]",
       "pipeline: main\n  lang: en\n  task: hi\n"},
      {"pipeline done", PipelineCompleted{"main", true, "out", std::nullopt}, "Pipeline done",
       "\u2713", 1, 0, "pipeline=main ok", "pipeline: main\nsuccess: true\noutput: out\n"},
      {"mcp up", McpServerConnected{"fs", 5}, "MCP up", "\u25C6", 1, 0, "fs (5 tools)",
       "server: fs\ntools: 5"},
      {"mcp down", McpServerDisconnected{"fs", "shutdown"}, "MCP down", "\u25C7", 4, 0,
       "fs \u2014 shutdown", "server: fs\nreason: shutdown"},
      {"resume", ResumeForked{"pipeline-main-1", kCorr, "s2"}, "Resume", "\u21A9", 5, 0,
       "from pipeline-main-1 at step 's2'",
       "parent: pipeline-main-1\nparent_corr: 0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a\nfork_at: s2"},
      {"dispatched", OutboundDispatched{"hook", "http_post", 200, "response_ready"}, "\u2192hook",
       "\u2197", 1, 0, "http_post HTTP 200 (on response_ready)",
       "sink: hook\ntype: http_post\nstatus: 200\ntriggered_by: response_ready"},
      {"outbound failed", OutboundFailed{"hook", "http_post", "timeout", "response_ready"},
       "\u2192hook FAIL", "\u26A0", 2, 0, "http_post: timeout",
       "sink: hook\ntype: http_post\ntriggered_by: response_ready\nreason: timeout"},
  };
}

// The forms a single case per kind leaves out, and the edge cases that matter.
std::vector<Case> edge_cases() {
  // 30 characters but 60 bytes, so the last case below fails if bytes are mistaken for characters
  // or the text is cut too early.
  std::string e_acute_30;
  for (int i = 0; i < 30; ++i) e_acute_30 += "\u00E9";
  // Many rows differ from their neighbours in a single value. An overwritten sequence of 0 still
  // counts as an overwrite, because its presence decides and not its value. Saving 0 bytes shows
  // "+0" in tone 4, while -5 changes the tone to 3. The reason of a disconnect is compared with
  // regard to case: "Shutdown" has tone 3 where "shutdown" has 4. A message without user text, be
  // it images only or another role, shows <multimodal>. A missing or empty preview leaves the
  // space after the token counts and no response line.
  return {
      {"multimodal with text",
       UserMessageReceived{Message::user_multimodal({ContentPart::image_base64("image/png", "A"),
                                                     ContentPart::text("see")}),
                           "hook"},
       "User", "@", 4, 0, "hook: see", "connector: hook\nsee"},
      {"images only",
       UserMessageReceived{Message::user_multimodal({ContentPart::image_base64("image/png", "A")}),
                           "hook"},
       "User", "@", 4, 0, "hook: <multimodal>", "connector: hook\n<multimodal>"},
      {"another role", UserMessageReceived{Message::system("sys"), "hook"}, "User", "@", 4, 0,
       "hook: <multimodal>", "connector: hook\n<multimodal>"},
      {"null usage and preview", LlmCallCompleted{std::nullopt, false, std::nullopt, std::nullopt},
       "LLM done", "\u2713", 1, 2, "tokens=n/a ", "tokens: n/a\ntool_calls: false\n"},
      {"empty preview", LlmCallCompleted{std::nullopt, false, llm::TokenUsage{1, 2, 0, 0}, ""},
       "LLM done", "\u2713", 1, 2, "tokens=1in/2out ", "tokens: 1in/2out\ntool_calls: false\n"},
      {"granted without reason", ApprovalGranted{"a1", "s", "alice", std::nullopt}, "Approved",
       "\u2713", 1, 2, "by alice", "id: a1\ndecided_by: alice"},
      {"denied without reason", ApprovalDenied{"a1", "s", "bob", std::nullopt}, "Denied", "\u2717",
       2, 2, "by bob", "id: a1\ndecided_by: bob"},
      {"reasoning failed", ReasoningAnswered{"r1", "s", "timeout", "terminal", true},
       "Reasoning failed", "\u2717", 2, 2, "by terminal: timeout",
       "id: r1\nanswered_by: terminal\ntimeout"},
      {"tool error", ToolCallCompleted{"t1", "", "boom", true, 0, false}, "Tool done", "\u2717", 2,
       2, "0ms boom", "call_id: t1\nduration: 0ms\nerror: true\nresult: boom"},
      {"any_of nothing skipped", OutputResolved{"s1", OutputResolutionVia::any_of({})}, "Output",
       "\u21B3", 4, 0, "\u2192 s1 (any_of)", "chosen: s1\nvia: any_of\nskipped: []"},
      {"any_of two skipped", OutputResolved{"s3", OutputResolutionVia::any_of({"s1", "s2"})},
       "Output", "\u21B3", 4, 0, "\u2192 s3 (any_of, skipped 2)",
       "chosen: s3\nvia: any_of\nskipped: [s1, s2]"},
      {"overwrite at sequence 0", MemoryWritten{"k", "v", 0}, "Memory", "+", 4, 1,
       "k (overwrite) = v", "key: k (overwrite)\nvalue: v"},
      {"nothing saved", ContextCompacted{{1, 2}, "s", 0}, "Compact", "~", 4, 1,
       "seq=1..=2 +0 bytes", "replaces: 1..=2\nbytes_saved: 0\nsummary: s"},
      {"summary longer", ContextCompacted{{1, 2}, "s", -5}, "Compact", "~", 3, 1,
       "seq=1..=2 -5 bytes", "replaces: 1..=2\nbytes_saved: -5\nsummary: s"},
      {"reason Shutdown", McpServerDisconnected{"fs", "Shutdown"}, "MCP down", "\u25C7", 3, 0,
       "fs \u2014 Shutdown", "server: fs\nreason: Shutdown"},
      {"no inputs", PipelineRequested{"main", {}}, "Pipeline", "\u25CF", 4, 0,
       "pipeline=main inputs=[]", "pipeline: main\n"},
      {"failed with error", PipelineCompleted{"main", false, std::nullopt, "boom"}, "Pipeline done",
       "\u2717", 2, 0, "pipeline=main FAIL error=boom",
       "pipeline: main\nsuccess: false\nerror: boom\n"},
      {"failed without error", PipelineCompleted{"main", false, std::nullopt, std::nullopt},
       "Pipeline done", "\u2717", 2, 0, "pipeline=main ok", "pipeline: main\nsuccess: false\n"},
      {"30 two-byte characters fit a cut to 60", ResponseReady{"c", e_acute_30}, "Response",
       "\u00BB", 1, 0, e_acute_30, "conversation: c\n" + e_acute_30},
  };
}

// The stream "s" and the source "engine" are the same for every case and appear in no expected
// text unless the payload carries them too.
void expect_case(const Case& c, PayloadTexts texts = PayloadTexts::AsRecorded) {
  // Names the table row in a failure, since the checks below are shared by all rows.
  SCOPED_TRACE(c.name);
  const EventDisplay d = describe_event(Event::create("s", c.kind, "engine"), texts);
  EXPECT_EQ(d.label, c.label);
  EXPECT_EQ(d.icon, c.icon);
  EXPECT_EQ(d.tone, c.tone);
  EXPECT_EQ(d.depth, c.depth);
  EXPECT_EQ(d.summary, c.summary);
  EXPECT_EQ(d.detail, c.detail);
}

TEST(DescribeEvent, EveryKindHasItsLook) {
  const std::vector<Case> cases = every_kind();
  // Holds the payload's variant index, so several rows of one kind count once.
  std::set<std::size_t> kinds;
  for (const Case& c : cases) {
    kinds.insert(c.kind.index());
    expect_case(c);
    // Plain texts are unchanged by the terminal-safe form.
    expect_case(c, PayloadTexts::TerminalSafe);
  }
  // Ties the table to the event type: a kind that raises kKindCount fails here until it has a row
  // in every_kind.
  EXPECT_EQ(kinds.size(), kKindCount);
}

TEST(DescribeEvent, EdgeCases) {
  for (const Case& c : edge_cases()) expect_case(c);
}

// Summaries are cut to their byte budget at a character boundary, without a mark;
// details carry the whole text.
TEST(DescribeEvent, CutsAtCharacterBoundaries) {
  // The text goes into a ResponseReady payload, and kept is the whole summary expected for it.
  struct Cut {
    const char* name;
    std::string text;
    std::string kept;
  };
  // 23 characters of two bytes make 46 bytes, which is 6 more than the 40 that a resume summary
  // allows for the parent's name.
  std::string two_byte_23;
  for (int i = 0; i < 23; ++i) two_byte_23 += "\u00E9";
  // The budget is 80 bytes, and a character that does not fit whole is dropped whole. 79 letters
  // plus a two-byte character make 81 bytes, so 79 remain; 78 letters plus a four-byte one make
  // 82, so 78 remain.
  const std::vector<Cut> cuts = {
      {"exactly 80", std::string(80, 'a'), std::string(80, 'a')},
      {"81 cut to 80", std::string(81, 'a'), std::string(80, 'a')},
      {"empty", "", ""},
      // 79 one-byte characters then a two-byte one: byte 80 would split it.
      {"inside a two-byte character", std::string(79, 'a') + "\u00E9", std::string(79, 'a')},
      {"four-byte character at the end", std::string(78, 'a') + "\U0001F600", std::string(78, 'a')},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    const EventDisplay d = describe_event(Event::create("s", ResponseReady{"c", c.text}, "x"));
    EXPECT_EQ(d.summary, c.kept);
    EXPECT_EQ(d.detail, "conversation: c\n" + c.text);
  }
  // A cut to 45 of two-byte characters keeps 22 of them (no payload is cut to 45,
  // so 40 shows the same rule: 20 characters of 23).
  const EventDisplay d =
      describe_event(Event::create("s", ResumeForked{two_byte_23, kCorr, "s1"}, "x"));
  // The budget covers the inserted name only: "from " and the step are added around the 40 bytes
  // kept and do not use any of them up.
  EXPECT_EQ(d.summary, "from " + two_byte_23.substr(0, 40) + " at step 's1'");
}

// Control characters in recorded texts never reach a terminal as themselves; the
// cut is measured on the escaped text.
TEST(DescribeEvent, TerminalSafeTextsEscapeControls) {
  // Holds a sequence that sets the window title, one that clears the screen, a line break, and the
  // byte 0x9b, which some terminals take as the start of a sequence and which is not valid UTF-8
  // on its own.
  const std::string hostile = "\x1b]0;x\a\x1b[2Jline1\r\nline2\x9b";
  const EventDisplay d = describe_event(
      Event::create("s", ToolCallCompleted{"t\x1b", "", hostile, false, 1, false}, "x"),
      PayloadTexts::TerminalSafe);
  const std::string fffd = "\uFFFD";
  // Each ESC, the BEL and the lone 0x9b become one U+FFFD, while the printable rest of a sequence
  // stays readable. The line break survives in a payload text. The result is 31 bytes, so the
  // summary shows it uncut.
  const std::string escaped = fffd + "]0;x" + fffd + fffd + "[2Jline1\r\nline2" + fffd;
  EXPECT_EQ(d.summary, "1ms " + escaped);
  // The call id is escaped as well, not just the result text.
  EXPECT_EQ(d.detail, "call_id: t" + fffd + "\nduration: 1ms\nerror: false\nresult: " + escaped);

  // Twenty ESC bytes become 60 bytes of U+FFFD: a cut to 60 keeps all twenty.
  const std::string escapes(21, '\x1b');
  const EventDisplay cut =
      describe_event(Event::create("s", ToolCallCompleted{"t", "", escapes, false, 1, false}, "x"),
                     PayloadTexts::TerminalSafe);
  // One character more goes in than comes out: 21 ESC bytes grow to 63 bytes, and the budget of 60
  // leaves 20. Measured before the replacement, 21 bytes would have fitted and all of them would
  // show.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += fffd;
  // The "1ms " in front is not counted, as the whole summary is 64 bytes long.
  EXPECT_EQ(cut.summary, "1ms " + twenty);

  // The tool's name becomes part of the label. There a line feed is replaced too, unlike in the
  // result text above, so the label stays on one line.
  const EventDisplay label = describe_event(
      Event::create("s", ToolCallRequested{"sh\nell", "{}", "t"}, "x"), PayloadTexts::TerminalSafe);
  EXPECT_EQ(label.label, "Tool: sh" + fffd + "ell");
}

TEST(ToneColour, EachTone) {
  // Tone 0 gives an empty string, so no sequence is written for it. The others are the ANSI codes
  // for green, red, yellow, cyan, magenta and dim. The 9 stands for a tone outside the table,
  // which falls back to dim like 6.
  const std::vector<std::pair<int, std::string>> tones = {
      {0, ""},         {1, "\x1b[32m"}, {2, "\x1b[31m"}, {3, "\x1b[33m"},
      {4, "\x1b[36m"}, {5, "\x1b[35m"}, {6, "\x1b[2m"},  {9, "\x1b[2m"}};
  // The tone stays an int in the table and is narrowed only for the call; streamed as a uint8_t,
  // the failure message would print it as a character and not as a number.
  for (const auto& [tone, colour] : tones) {
    EXPECT_EQ(tone_colour(static_cast<std::uint8_t>(tone)), colour) << tone;
  }
}

}  // namespace
}  // namespace kavo::cli
