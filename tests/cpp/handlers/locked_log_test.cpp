// A run whose events meet a log another process keeps locked: each step's
// result is recorded once the lock goes, or the run does not end a success
// and starts no further step.
#include <fcntl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/store/busy.hpp"
#include "handlers/pipeline_fixture.hpp"
#include "handlers/run_pipeline.hpp"
#include "store/passing_store.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::handlers {
namespace {

using events::store::StoreError;
using events::store::StoreTask;

// Appends of ToolCallCompleted fail with `error` the first `refusals` times,
// as SQLite's do while another connection holds the write lock past the busy
// timeout; the `stop_at`-th refusal sets `stop` first.
class LockedLog final : public events::store::testing::PassingStore {
 public:
  LockedLog(events::store::EventStorePtr inner, StoreError error, int refusals,
            std::shared_ptr<util::OneShot> stop, int stop_at)
      : PassingStore(std::move(inner)),
        error_(std::move(error)),
        refusals_(refusals),
        stop_(std::move(stop)),
        stop_at_(stop_at) {}

  StoreTask<std::uint64_t> append(events::Event& e) override {
    if (e.kind.is<events::ToolCallCompleted>()) {
      ++tries;
      if (refusals_ > 0) {
        --refusals_;
        if (stop_ && tries == stop_at_) stop_->set();
        co_return std::unexpected(error_);
      }
    }
    co_return co_await PassingStore::append(e);
  }

  int tries = 0;

 private:
  StoreError error_;
  int refusals_;
  std::shared_ptr<util::OneShot> stop_;
  int stop_at_;
};

constexpr const char* kTwoSteps = R"(name: main
steps:
  - id: a
    tool: write_memory
    args: {key: k, content: "what a found"}
  - id: b
    tool: read_memory
    args: {key: k}
    depends_on: [a]
output: {step: b}
)";

class LockedLogTest : public testing::PipelineFixture {};

TEST_F(LockedLogTest, AStepsResultIsRecordedOnceTheLockGoesOrTheRunFails) {
  const std::string stream = "served";
  const std::string lost_a = "could not record ToolCallCompleted on stream 'served:step:a': ";
  struct Case {
    const char* name;
    StoreError error;
    int refusals;
    int stop_at;  // 0: no stop
    // Tries of the ToolCallCompleted appends, a's and b's.
    int tries;
    // The run's error; none: a success.
    std::optional<std::string> run_error;
    // What standard error says.
    std::string said;
  };
  const auto locked = StoreError::connection(events::store::busy_text());
  const std::vector<Case> cases{
      {"the lock goes", locked, 3, 0, 5, std::nullopt, ""},
      {"stopped while locked", locked, 100, 2, 2, std::string(kRunStopped),
       "kavo: " + lost_a + "database is locked; the run is not recorded as a success\n"},
      // Lost for good: step b never starts, so its result is never tried.
      {"the disk fails", StoreError::connection("disk I/O error"), 1, 0, 1,
       lost_a + "disk I/O error",
       "kavo: " + lost_a + "disk I/O error; the run is not recorded as a success\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto stop = std::make_shared<util::OneShot>();
    auto log = std::make_shared<LockedLog>(store_, c.error, c.refusals, c.stop_at ? stop : nullptr,
                                           c.stop_at);
    store_ = log;
    bus_ = std::make_shared<events::EventBus>(store_);
    project_ = {};
    add_pipeline(kTwoSteps);
    auto rt = build();
    auto request = PipelineRunRequest::make("main", {});
    request.stream_id = stream;
    util::StdoutWriter out(open("/dev/null", O_WRONLY | O_CLOEXEC));

    ::testing::internal::CaptureStderr();
    auto result = run(run_pipeline(std::move(request), rt, out, c.stop_at ? stop : nullptr));
    const std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(log->tries, c.tries);
    EXPECT_EQ(said, c.said);
    auto ends = payloads<events::WorkflowCompleted>(stream);
    ASSERT_EQ(ends.size(), 1u);
    auto recorded = payloads<events::ToolCallCompleted>(stream + ":step:a");
    if (!c.run_error) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(result->success);
      EXPECT_EQ(result->final_output, std::optional<std::string>("what a found"));
      EXPECT_TRUE(ends.front().success);
      // Written once, whatever the refusals before.
      ASSERT_EQ(recorded.size(), 1u);
      EXPECT_FALSE(recorded.front().is_error);
      EXPECT_EQ(payloads<events::ToolCallCompleted>(stream + ":step:b").size(), 1u);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.run_error);
      EXPECT_FALSE(ends.front().success);
      EXPECT_TRUE(recorded.empty());
      // No further step starts once a write is lost.
      auto started = payloads<events::WorkflowNodeStarted>(stream);
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started.front().node_id, "a");
    }
  }
}

}  // namespace
}  // namespace kavo::handlers
