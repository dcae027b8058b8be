// One event of every kind, with the conversation records, optional members and
// variant forms filled in, for tests that write events and read them back.
#pragma once

#include <vector>

#include "events/event.hpp"
#include "test_ids.hpp"

namespace kavo::events::testing {

// The kinds are returned by value, so a caller may move them out, as the read test does when it
// wraps each one in an event.
inline std::vector<EventKind> sample_kinds() {
  using llm::ContentPart;
  using llm::Message;
  // Several numbers sit at the end of their range, such as 18446744073709551615, 4294967295, 65535
  // and the lowest signed 64-bit integer, so a narrower or signed step on the way shows up as a
  // changed value. The arguments "not json" and the range from 9 down to 3 require a reader to
  // take such data as it stands, without checking its meaning. One pipeline input has an empty
  // key, which is legal in JSON and must survive.
  return {
      UserMessageReceived{
          Message::user_multimodal({ContentPart::text("look \"here\"\n"),
                                    ContentPart::image_base64("image/png", "iVBO")}),
          "stdin"},
      ScheduledTaskTriggered{"e1", "run"},
      AgentProcessingStarted{"c1"},
      AgentProcessingCompleted{"c1", true},
      LlmCallStarted{1, 2, 18446744073709551615u},
      LlmCallCompleted{Message::assistant("", {{"c1", "read_file", R"({"path":"a"})"},
                                               {"c2", "shell", "not json"}}),
                       true, llm::TokenUsage{10, 5, 3, 4294967295u}, "caf\xC3\xA9"},
      ToolCallRequested{"shell", R"({"cmd":"ls"})", "c2"},
      ApprovalRequested{"a1", "s", "rm -rf", std::nullopt, "terminal"},
      ApprovalGranted{"a1", "s", "alice", "ok"},
      ApprovalDenied{"a1", "s", "orchestrator", std::nullopt},
      ReasoningRequested{"r1", "s", "why?", "terminal"},
      ReasoningAnswered{"r1", "s", "because", "bob", true},
      ToolCallCompleted{"c2", "out", "o", false, 42, true},
      IntentionEmitted{"shell", R"({"a":1})"},
      IntentionEvaluated{"shell", "allow"},
      ResponseReady{"c1", "done"},
      WorkflowStarted{"go", 3},
      WorkflowNodeStarted{"n1", "desc"},
      WorkflowNodeCompleted{"n1", false},
      WorkflowCompleted{true},
      StepSkipped{"s2", "when false"},
      OutputResolved{"s3", OutputResolutionVia::any_of({"s2", "s1"})},
      MemoryWritten{"k", "v", 7},
      MemoryDeleted{"k", 0},
      ContextCompacted{{9, 3}, "sum", -9223372036854775807 - 1},
      ShellSessionStarted{"s", 4294967295u, "/bin/bash"},
      ShellSessionClosed{"s", "lru_evict"},
      PipelineRequested{"main", {{"topic", "x"}, {"lang", "en"}, {"", "empty key"}}},
      PipelineCompleted{"main", false, std::nullopt, "boom"},
      McpServerConnected{"fs", 5},
      McpServerDisconnected{"fs", "shutdown"},
      ResumeForked{"pipeline-main-1", kFixedId, "s2"},
      OutboundDispatched{"hook", "http_post", 65535, "response_ready"},
      OutboundFailed{"hook", "http_post", "timeout", "response_ready"},
  };
}

// A few more for the forms a single sample per kind leaves out.
inline std::vector<EventKind> extra_sample_kinds() {
  using llm::Message;
  // These rows separate absent from empty. A missing usage differs from a TokenUsage with default
  // values, a missing preview from an empty one, and assistant content that is null from the empty
  // string in the main list. The step form and an any_of with nothing skipped must likewise stay
  // distinct after a round trip.
  return {
      UserMessageReceived{Message::system("be brief"), "cron"},
      UserMessageReceived{Message::tool_result("c1", "ok"), "stdin"},
      LlmCallCompleted{std::nullopt, false, std::nullopt, std::nullopt},
      LlmCallCompleted{Message::assistant(std::nullopt), false, llm::TokenUsage{}, ""},
      OutputResolved{"s1", OutputResolutionVia::step()},
      OutputResolved{"s1", OutputResolutionVia::any_of({})},
      MemoryWritten{"k", "v", std::nullopt},
      PipelineRequested{"main", {}},
      PipelineCompleted{"main", true, "final", std::nullopt},
  };
}

}  // namespace kavo::events::testing
