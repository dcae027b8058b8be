// What the wait notice says after a run's events, at a given moment.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/wait_board.hpp"

namespace kavo::cli {
namespace {

using namespace events;
using namespace std::chrono_literals;
using Clock = WaitBoard::Clock;

// How long a wait must last before it is shown: the cases stay silent at 2s and speak at 4s.
constexpr auto kAfter = 3s;
// The part after ":step:" is the step name that the notice prints.
const std::string kStep = "pipeline-p-1:step:answer";

// One event, with its time counted from the start of the run.
struct Noted {
  std::chrono::seconds at;
  std::string stream;
  EventKind kind;
};

struct Case {
  const char* name;
  std::vector<Noted> events;
  std::chrono::seconds now;
  // No value means that the board has nothing to say at that moment.
  std::optional<std::string> line;
};

class WaitBoardTest : public ::testing::TestWithParam<Case> {};

// Times are added to a fixed zero point and handed to the board, so no real clock is read and a
// wait of 12s costs no time. Events are noted in the order of the table.
TEST_P(WaitBoardTest, SaysWhatTheRunWaitsOn) {
  const Case& c = GetParam();
  const Clock::time_point start{};
  WaitBoard board;
  for (const auto& noted : c.events) {
    board.note(Event::create(noted.stream, noted.kind, "engine"), start + noted.at);
  }
  EXPECT_EQ(board.line(start + c.now, kAfter), c.line);
}

EventKind model_call() {
  return LlmCallStarted{1, 2, 30};
}
// The id pairs a call with its completion: tool_done must get the same one to end the wait.
EventKind tool_call(std::string id) {
  return ToolCallRequested{"fetch_page", "{}", std::move(id)};
}
EventKind tool_done(std::string id) {
  return ToolCallCompleted{std::move(id), "ok", "ok", false, 1};
}

// With two waits the older one is named: at 7s the tool has waited 7s and the other step's model
// 5s, so the tool is shown "(and 1 more)". An approval hides the wait without restarting it:
// granted at 2s, the tool called at 0s still shows 9s at 9s. Case names use underscores because
// gtest allows just letters, digits and underscores in the test names made from them.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitBoardTest,
    ::testing::Values(Case{"quiet_at_first", {{0s, kStep, model_call()}}, 2s, std::nullopt},
                      Case{"model_after_a_few_seconds",
                           {{0s, kStep, model_call()}},
                           12s,
                           "  waiting on the model for step 'answer': 12s"},
                      Case{"model_answer_ends_it",
                           {{0s, kStep, model_call()}, {5s, kStep, LlmCallCompleted{}}},
                           12s,
                           std::nullopt},
                      Case{"any_later_event_of_the_step_ends_the_model_wait",
                           {{0s, kStep, model_call()}, {5s, kStep, AgentProcessingCompleted{}}},
                           12s,
                           std::nullopt},
                      Case{"the_longest_wait_is_shown_with_a_count",
                           {{0s, kStep, tool_call("c1")},
                            {2s, "pipeline-p-1:step:other", model_call()}},
                           7s,
                           "  waiting on tool `fetch_page` for step 'answer': 7s (and 1 more)"},
                      Case{"tool_completion_ends_it",
                           {{0s, kStep, tool_call("c1")}, {4s, kStep, tool_done("c1")}},
                           9s,
                           std::nullopt},
                      Case{"silent_while_an_approval_has_the_terminal",
                           {{0s, kStep, tool_call("c1")},
                            {1s, kStep, ApprovalRequested{"a1", kStep, "run", {}, "terminal"}}},
                           9s,
                           std::nullopt},
                      Case{"back_once_the_approval_is_decided",
                           {{0s, kStep, tool_call("c1")},
                            {1s, kStep, ApprovalRequested{"a1", kStep, "run", {}, "terminal"}},
                            {2s, kStep, ApprovalGranted{"a1", kStep, "terminal", {}}}},
                           9s,
                           "  waiting on tool `fetch_page` for step 'answer': 9s"},
                      Case{"a_stream_that_is_not_a_step_names_no_step",
                           {{0s, "pipeline-p-1", model_call()}},
                           4s,
                           "  waiting on the model: 4s"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavo::cli
