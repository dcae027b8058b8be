// A self-contained run whose writes meet a log another process keeps locked:
// each is recorded once the lock goes, or the run ends with the loss as its
// error and says so; a run nothing stops gives up after its bound, waits no
// longer than it in all, and makes no further call.
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "handlers/pipeline_fixture.hpp"
#include "handlers/run_pipeline.hpp"
#include "store/refusing_log.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::handlers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using events::store::StoreError;
using events::store::testing::RefusingLog;
using RunOutcome = std::expected<RunPipelineResult, std::string>;

// How long a run that must end by itself is waited for.
constexpr auto kGuard = 30s;

constexpr const char* kOneStep = R"(name: main
steps:
  - id: a
    tool: write_memory
    args: {key: k, content: "what a wrote"}
output: {step: a}
)";

constexpr const char* kNoSteps = "name: empty\nsteps: []\n";

// A question nobody answers: the step records its request, then, at its
// deadline, the failure answer.
constexpr const char* kUnanswered = R"(name: asking
steps:
  - id: q
    ask: "anyone?"
    channel: terminal
)";

// A command, then a memory write: the policy's records, the shell's events
// and MemoryWritten, each refused in turn.
constexpr const char* kRecorded = R"(name: recorded
steps:
  - id: a
    tool: execute_shell_command
    args: {command: "touch marker-1"}
  - id: b
    tool: write_memory
    args: {key: k, content: "what b wrote"}
    depends_on: [a]
output: {step: b}
)";

// `count` steps one after the other, step n making the file marker-n.
std::string marking_steps(const std::string& name, int count) {
  std::string text = "name: " + name + "\nsteps:\n";
  for (int n = 1; n <= count; ++n) {
    text += "  - id: s" + std::to_string(n) +
            "\n    tool: execute_shell_command\n    args: {command: \"touch marker-" +
            std::to_string(n) + "\"}\n";
    if (n > 1) text += "    depends_on: [s" + std::to_string(n - 1) + "]\n";
  }
  return text;
}

asio::awaitable<void> run_to(asio::awaitable<RunOutcome> run, std::optional<RunOutcome>& out,
                             util::OneShot& done) {
  out.emplace(co_await std::move(run));
  done.set();
}

class LockedCompletionTest : public testing::PipelineFixture {
 protected:
  // Runs `pipeline` self-contained over `log`; what standard error said lands
  // in `said_`. A run still going after kGuard fails the test, and the log
  // then lets every write through, so that it ends.
  // `shape` makes the request other than a self-contained run's.
  RunOutcome run_over(std::shared_ptr<RefusingLog> log, std::shared_ptr<util::OneShot> stop,
                      std::chrono::milliseconds bound = 60s, std::string pipeline = "main",
                      const std::function<void(PipelineRunRequest&)>& shape = {}) {
    store_ = log;
    bus_ = std::make_shared<events::EventBus>(store_);
    project_ = {};
    project_.config.policy = config::PolicyConfig{true, {"touch *"}, {}, {}};
    add_pipeline(kOneStep);
    add_pipeline(kNoSteps);
    add_pipeline(kRecorded);
    add_pipeline(kUnanswered);
    add_pipeline(marking_steps("one", 1));
    add_pipeline(marking_steps("ten", 10));
    add_pipeline("name: agent\nsteps:\n  - {id: a, agent: w, task: mark}\n");
    project_.agents["w"] =
        config::AgentConfig{"w", {}, {}, {}, {"execute_shell_command"}, {}, {}, {}};
    project_.config.runtime = runtime_config_;
    auto rt = build();
    rt.busy_write_bound = bound;
    util::StdoutWriter out(open("/dev/null", O_WRONLY | O_CLOEXEC));
    stream_.clear();
    ::testing::internal::CaptureStderr();
    std::optional<RunOutcome> result;
    util::OneShot done;
    auto request = PipelineRunRequest::make(pipeline, {});
    if (shape) shape(request);
    asio::co_spawn(runtime_.executor(),
                   run_to(run_pipeline(std::move(request), rt, out, std::move(stop),
                                       [this](const std::string& stream) { stream_ = stream; }),
                          result, done),
                   asio::detached);
    if (!run(done.wait_for(kGuard))) {
      ADD_FAILURE() << "the run still waited after " << kGuard.count() << " s";
      log->release();
      run(done.wait());
    }
    said_ = ::testing::internal::GetCapturedStderr();
    return std::move(*result);
  }

  // The numbers of the marker files the run's commands made.
  std::set<int> markers() const {
    std::set<int> made;
    for (int n = 1; n <= 10; ++n) {
      if (std::filesystem::exists(dir_ / ("marker-" + std::to_string(n)))) made.insert(n);
    }
    return made;
  }

  std::string lost_line(const std::string& kind, const std::string& error) const {
    return "kavo: could not record " + kind + " on stream '" + stream_ + "': " + error +
           "; the run is not recorded as a success\n";
  }

  std::string stream_;
  std::string said_;
  // The project's runtime settings for the runs of run_over.
  std::optional<config::RuntimeConfig> runtime_config_;
};

TEST_F(LockedCompletionTest, TheCompletionIsRecordedOnceTheLockGoesOrItsLossIsTheRunsError) {
  struct Case {
    const char* name;
    StoreError error;
    int refusals;
    int stop_at;  // 0: no stop
    int tries;    // of the completion
    // The store's error in the run's error and the line; none: a success.
    std::optional<std::string> lost;
  };
  const std::vector<Case> cases{
      {"the lock goes", RefusingLog::busy(), 3, 0, 4, std::nullopt},
      {"the disk fails", StoreError::connection("disk I/O error"), 1, 0, 1, "disk I/O error"},
      // Tried once more after the stop: the stop's own write may have landed it.
      {"locked until the run's stop", RefusingLog::busy(), RefusingLog::kForever, 2, 3,
       "database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto stop = std::make_shared<util::OneShot>();
    auto log =
        std::make_shared<RefusingLog>(store_, std::set<std::string>{"PipelineCompleted"}, c.error,
                                      c.refusals, c.stop_at ? stop : nullptr, c.stop_at);
    auto result = run_over(log, stop);

    EXPECT_EQ(log->tries("PipelineCompleted"), c.tries);
    auto completed = payloads<events::PipelineCompleted>(stream_);
    ASSERT_EQ(payloads<events::WorkflowCompleted>(stream_).size(), 1u);
    if (!c.lost) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(result->success);
      EXPECT_EQ(said_, "");
      ASSERT_EQ(completed.size(), 1u);
      EXPECT_TRUE(completed.front().success);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(),
                "could not record PipelineCompleted on stream '" + stream_ + "': " + *c.lost);
      EXPECT_EQ(said_, lost_line("PipelineCompleted", *c.lost));
      EXPECT_TRUE(completed.empty());
    }
  }
}

// A run answering a request writes its start with its claim, or after its
// caller claimed the request: that start is one of its writes too, recorded
// once the lock goes, or said when lost and the run's error.
TEST_F(LockedCompletionTest, TheStartOfARunAnsweringARequestIsOneOfItsWrites) {
  struct Case {
    const char* name;
    bool claimed_by_caller;
    StoreError error;
    int refusals;
    bool lost;
  };
  const std::vector<Case> cases{
      {"claimed with its start, the lock goes", false, RefusingLog::busy(), 3, false},
      {"claimed by its caller, the lock goes", true, RefusingLog::busy(), 3, false},
      {"claimed with its start, refused", false, StoreError::connection("refused by a trigger"),
       RefusingLog::kForever, true},
      {"claimed by its caller, refused", true, StoreError::connection("refused by a trigger"),
       RefusingLog::kForever, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto log = std::make_shared<RefusingLog>(store_, std::set<std::string>{"WorkflowStarted"},
                                             c.error, c.refusals);
    auto result = run_over(log, std::make_shared<util::OneShot>(), 60s, "main",
                           [&c](PipelineRunRequest& request) {
                             request.stream_id = "answering";
                             request.requested_by = util::Uuid::new_v4();
                             request.request_claimed = c.claimed_by_caller;
                           });
    const auto started = payloads<events::WorkflowStarted>("answering");
    if (!c.lost) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(result->success);
      EXPECT_EQ(log->tries("WorkflowStarted"), 4);
      EXPECT_EQ(started.size(), 1u);
      EXPECT_EQ(said_, "");
      continue;
    }
    const std::string lost =
        "could not record WorkflowStarted on stream 'answering': refused by a trigger";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), lost);
    EXPECT_TRUE(said_.starts_with("kavo: " + lost)) << said_;
    EXPECT_TRUE(started.empty());
  }
}

// An ask step's request and the failure answer it records when nobody
// answers are the run's writes too: refused as busy they are recorded once
// the lock goes, the question still asked; lost for good they are said, and
// the loss is the run's error.
TEST_F(LockedCompletionTest, AnAskStepsRecordsAreTheRunsWrites) {
  for (const char* kind : {"ReasoningRequested", "ReasoningAnswered"}) {
    SCOPED_TRACE(kind);
    TearDown();
    SetUp();
    auto log =
        std::make_shared<RefusingLog>(store_, std::set<std::string>{kind}, RefusingLog::busy(), 3);
    auto result = run_over(log, std::make_shared<util::OneShot>(), 60s, "asking");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->step_results.at("q").output, "[ask failed] reasoning request timed out");
    EXPECT_EQ(log->tries(kind), 4);
    EXPECT_EQ(payloads<events::ReasoningRequested>(stream_).size(), 1u);
    EXPECT_EQ(payloads<events::ReasoningAnswered>(stream_).size(), 1u);
    EXPECT_EQ(said_, "");

    TearDown();
    SetUp();
    log = std::make_shared<RefusingLog>(store_, std::set<std::string>{kind},
                                        StoreError::connection("refused by a trigger"));
    result = run_over(log, std::make_shared<util::OneShot>(), 60s, "asking");
    const std::string lost = "could not record " + std::string(kind) + " on stream '" + stream_ +
                             "': refused by a trigger";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), lost);
    EXPECT_TRUE(said_.starts_with("kavo: " + lost)) << said_;
  }
}

// Nothing stops a Python call's run: behind a lock that is never released it
// gives up once it has met refusals for its bound, its later events are not
// tried at all, and only its completion is tried once more. It fails with
// the store's error.
TEST_F(LockedCompletionTest, ARunNothingStopsGivesUpAfterItsBound) {
  auto log = std::make_shared<RefusingLog>(store_, std::set<std::string>{}, RefusingLog::busy());
  auto result = run_over(log, nullptr, 300ms, "empty");

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "could not record PipelineRequested on stream '" + stream_ + "': database is locked");
  EXPECT_GE(log->tries("PipelineRequested"), 2);
  for (const char* kind : {"WorkflowStarted", "WorkflowCompleted"}) {
    EXPECT_EQ(log->tries(kind), 0) << kind;
    EXPECT_NE(said_.find(lost_line(kind, "database is locked")), std::string::npos) << kind;
  }
  EXPECT_EQ(log->tries("PipelineCompleted"), 1);
  EXPECT_TRUE(said_.starts_with(lost_line("PipelineRequested", "database is locked")));
  EXPECT_TRUE(said_.ends_with(lost_line("PipelineCompleted", "database is locked")));
  EXPECT_TRUE(read(stream_).empty());
}

// The same bound does not apply to a run that has a stop: a lock held for
// longer than it is waited out.
TEST_F(LockedCompletionTest, ARunWithAStopWaitsPastTheBound) {
  auto log = std::make_shared<RefusingLog>(store_, std::set<std::string>{"PipelineCompleted"},
                                           RefusingLog::busy(), 5);
  auto result = run_over(log, std::make_shared<util::OneShot>(), 1ms);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(log->tries("PipelineCompleted"), 6);
  EXPECT_EQ(said_, "");
}

// Behind a lock never released, a run nothing stops waits its bound in all
// and its completion's one last try, however many steps it has: each refused
// try here takes a busy timeout, as SQLite's do. Once the bound is spent its
// first lost write is its error, no further level runs, and a step of the
// level makes no further call.
TEST_F(LockedCompletionTest, ARunNothingStopsWaitsItsBoundInAllAndCallsNothingAfterIt) {
  constexpr auto kBusyTimeout = 100ms;
  constexpr auto kBound = 500ms;
  struct Case {
    const char* pipeline;
    // The lock is taken when this write is tried for the n-th time; none: from the start.
    std::optional<std::pair<std::string, int>> locked_from;
    std::set<int> ran;
    std::string first_lost;
  };
  const std::vector<Case> cases{
      {"one", std::nullopt, {}, "the run's owner note"},
      {"ten",
       std::pair<std::string, int>{"WorkflowNodeCompleted", 3},
       {1, 2, 3},
       "WorkflowNodeCompleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pipeline);
    TearDown();
    SetUp();
    auto log = std::make_shared<RefusingLog>(store_, std::set<std::string>{}, RefusingLog::busy());
    log->wait_before_refusing(kBusyTimeout);
    log->refuse_owner_notes();
    if (c.locked_from) log->refuse_from(c.locked_from->first, c.locked_from->second);
    auto result = run_over(log, nullptr, kBound, c.pipeline);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "could not record " + c.first_lost + " on stream '" + stream_ +
                                  "': database is locked");
    EXPECT_TRUE(said_.starts_with(lost_line(c.first_lost, "database is locked"))) << said_;
    EXPECT_EQ(markers(), c.ran);
    // The shell's end, after the completion, is given up without a try.
    EXPECT_EQ(log->tries("ShellSessionClosed"), 0);
    // What the run waited on the store, its completion's last try included.
    EXPECT_LE(log->refusals() * kBusyTimeout, kBound + kBusyTimeout) << log->refusals();
    EXPECT_EQ(log->tries("PipelineCompleted"), 1);
  }
}

// Inside an agent step too: once the bound is spent on the step's own
// records, the step makes no further tool call and no further model call,
// and ends failed with the store's error.
TEST_F(LockedCompletionTest, AnAgentStepMakesNoCallOnceItsRunIsOutOfTime) {
  struct Case {
    const char* name;
    std::string locked_from;  // the lock is taken when this is written for the nth time
    int nth;
    std::set<int> ran;
    std::size_t model_calls;
    // The context is compacted before the second model call, which is a model call too.
    bool compacting;
  };
  const std::vector<Case> cases{
      {"the tool call the model asked for", "LlmCallCompleted", 1, {}, 1, false},
      {"the model call after a tool call", "ToolCallCompleted", 1, {1}, 1, false},
      {"the model call whose start is refused", "LlmCallStarted", 1, {}, 0, false},
      {"the compaction's model call", "LlmCallStarted", 2, {1}, 1, true},
      {"the model call after a compaction", "ContextCompacted", 1, {1}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    provider_->push_calls({{"c1", "execute_shell_command", R"({"command":"touch marker-1"})"}});
    if (c.compacting) provider_->push_text("the summary");
    provider_->push_text("done");
    auto log = std::make_shared<RefusingLog>(store_, std::set<std::string>{}, RefusingLog::busy());
    log->refuse_from(c.locked_from, c.nth);
    runtime_config_.reset();
    if (c.compacting) {
      runtime_config_ = config::RuntimeConfig{};
      runtime_config_->context.soft_cap_chars = 1;
      runtime_config_->context.min_tail_turns = 0;
    }
    auto result = run_over(log, nullptr, 300ms, "agent");

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "could not record " + c.locked_from + " on stream '" + stream_ +
                                  ":step:a': database is locked");
    EXPECT_EQ(provider_->requests().size(), c.model_calls);
    EXPECT_EQ(markers(), c.ran);
  }
}

// The policy's records, the shell's events and a memory write are the run's
// writes too: refused as busy they are recorded once the lock goes; lost for
// good they are said and the run fails with the loss; behind a lock never
// released a run nothing stops fails with it after its bound, its command
// not run.
TEST_F(LockedCompletionTest, EveryRecordOfARunWaitsForTheLockOrItsLossFailsTheRun) {
  struct Case {
    const char* kind;
    std::size_t rows;  // of the kind when the run is recorded whole
  };
  const std::vector<Case> cases{{"IntentionEmitted", 2},
                                {"IntentionEvaluated", 2},
                                {"ShellSessionStarted", 1},
                                {"ShellSessionClosed", 1},
                                {"MemoryWritten", 1}};
  const auto rows = [this](const std::string& kind) {
    std::size_t found = 0;
    for (const auto& seen : kinds(stream_)) found += seen == kind;
    return found;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TearDown();
    SetUp();
    auto log = std::make_shared<RefusingLog>(store_, std::set<std::string>{c.kind},
                                             RefusingLog::busy(), 3);
    auto result = run_over(log, std::make_shared<util::OneShot>(), 1ms, "recorded");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->success);
    EXPECT_EQ(log->tries(c.kind), static_cast<int>(3 + c.rows));
    EXPECT_EQ(rows(c.kind), c.rows);
    EXPECT_EQ(said_, "");
  }
  for (const auto& c : cases) {
    // A memory write lost fails its step, whose failure is the run's error;
    // the shell's end comes after the run's end (see below).
    if (std::string_view(c.kind) == "MemoryWritten" ||
        std::string_view(c.kind) == "ShellSessionClosed")
      continue;
    SCOPED_TRACE(std::string("refused for good: ") + c.kind);
    TearDown();
    SetUp();
    auto log = std::make_shared<RefusingLog>(store_, std::set<std::string>{c.kind},
                                             StoreError::connection("refused by a trigger"));
    auto result = run_over(log, std::make_shared<util::OneShot>(), 60s, "recorded");
    const std::string lost = "could not record " + std::string(c.kind) + " on stream '" + stream_ +
                             "': refused by a trigger";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), lost);
    EXPECT_NE(said_.find(lost_line(c.kind, "refused by a trigger")), std::string::npos) << said_;
    const auto completed = payloads<events::PipelineCompleted>(stream_);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_FALSE(completed.front().success);
    EXPECT_EQ(completed.front().error, lost);
  }
  SCOPED_TRACE("locked for good, nothing stops the run");
  TearDown();
  SetUp();
  auto log = std::make_shared<RefusingLog>(store_, std::set<std::string>{"IntentionEmitted"},
                                           RefusingLog::busy());
  auto result = run_over(log, nullptr, 300ms, "recorded");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "could not record IntentionEmitted on stream '" + stream_ + "': database is locked");
  EXPECT_TRUE(said_.starts_with(lost_line("IntentionEmitted", "database is locked"))) << said_;
  EXPECT_EQ(markers(), std::set<int>{});
}

// The run's shell ends after the run's end is recorded: its end lost for good
// is said, and the run stands as recorded; busy, it waits for the lock as the
// run's other writes do.
TEST_F(LockedCompletionTest, TheShellsEndAfterTheRunsEndIsSaidWhenLostAndTheRunStands) {
  auto log = std::make_shared<RefusingLog>(store_, std::set<std::string>{"ShellSessionClosed"},
                                           StoreError::connection("refused by a trigger"));
  auto result = run_over(log, std::make_shared<util::OneShot>(), 60s, "recorded");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(said_, "kavo: could not record ShellSessionClosed on stream '" + stream_ +
                       "': refused by a trigger; the run's recorded end stands\n");
  const auto completed = payloads<events::PipelineCompleted>(stream_);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(completed.front().success);
  EXPECT_EQ(kinds(stream_).back(), "PipelineCompleted");
}

}  // namespace
}  // namespace kavo::handlers
