// A self-contained run whose completion meets a log another process keeps
// locked: it is recorded once the lock goes, or the run ends with the loss as
// its error and says so; a run nothing stops gives up after its bound.
#include <fcntl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/pipeline_fixture.hpp"
#include "handlers/run_pipeline.hpp"
#include "store/refusing_log.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::handlers {
namespace {

using namespace std::chrono_literals;
using events::store::StoreError;
using events::store::testing::RefusingLog;

constexpr const char* kOneStep = R"(name: main
steps:
  - id: a
    tool: write_memory
    args: {key: k, content: "what a wrote"}
output: {step: a}
)";

constexpr const char* kNoSteps = "name: empty\nsteps: []\n";

class LockedCompletionTest : public testing::PipelineFixture {
 protected:
  // Runs "main" self-contained over `log`; what standard error said lands in `said_`.
  std::expected<RunPipelineResult, std::string> run_over(std::shared_ptr<RefusingLog> log,
                                                         std::shared_ptr<util::OneShot> stop,
                                                         std::chrono::milliseconds bound = 60s,
                                                         std::string pipeline = "main") {
    store_ = log;
    bus_ = std::make_shared<events::EventBus>(store_);
    project_ = {};
    add_pipeline(kOneStep);
    add_pipeline(kNoSteps);
    auto rt = build();
    rt.busy_write_bound = bound;
    util::StdoutWriter out(open("/dev/null", O_WRONLY | O_CLOEXEC));
    stream_.clear();
    ::testing::internal::CaptureStderr();
    auto result = run(run_pipeline(PipelineRunRequest::make(pipeline, {}), rt, out, std::move(stop),
                                   [this](const std::string& stream) { stream_ = stream; }));
    said_ = ::testing::internal::GetCapturedStderr();
    return result;
  }

  std::string lost_line(const std::string& kind, const std::string& error) const {
    return "kavo: could not record " + kind + " on stream '" + stream_ + "': " + error +
           "; the run is not recorded as a success\n";
  }

  std::string stream_;
  std::string said_;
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

}  // namespace
}  // namespace kavo::handlers
