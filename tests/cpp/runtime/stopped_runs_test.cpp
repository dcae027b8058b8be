#include "runtime/stopped_runs.hpp"

#include <gtest/gtest.h>

#include "events/store/request_owner.hpp"
#include "runtime_fixture.hpp"
#include "store/forwarding_store.hpp"

namespace kavo::runtime {
namespace {

constexpr const char* kStopped = "run stopped before it finished";

class StoppedRunsTest : public testing::StoreBusFixture {
 public:
  // A run under way on `stream`, its owner noted as a run's start notes it.
  StoppedRun under_way(const std::string& stream, std::string source) {
    auto note = std::make_shared<RunOwnerNote>();
    run(record_run_owner(store_, stream, util::Uuid::new_v4(), note));
    EXPECT_TRUE(note->get().has_value());
    return StoppedRun{note, "p-" + stream, util::Uuid::new_v4(), std::move(source)};
  }

  events::Event completion(const StoppedRun& stopped, const std::string& stream) {
    auto event = events::Event::create(
        stream, events::PipelineCompleted{stopped.pipeline, true, std::nullopt, std::nullopt},
        "engine");
    event.correlation_id = stopped.correlation_id;
    return event;
  }
};

// The stop records each run it takes as the run would on being stopped, and
// the run then records nothing of its own; a run that began recording its end
// first, one without a note and one another process closed are left alone.
TEST_F(StoppedRunsTest, AStopRecordsTheRunsItTakesAndTheirOwnEndsAreNotRecordedAgain) {
  const StoppedRun task = under_way("task", "mcp");
  const StoppedRun call = under_way("call", "engine");
  const StoppedRun ending = under_way("ending", "engine");
  ASSERT_TRUE(ending.note->keep_end());
  const StoppedRun unnoted{std::make_shared<RunOwnerNote>(), "p", util::Uuid::new_v4(), "engine"};
  const StoppedRun closed_elsewhere = under_way("elsewhere", "engine");
  ASSERT_TRUE(run(store_->forget_request_owner(closed_elsewhere.note->get()->key,
                                               closed_elsewhere.note->get()->owner))
                  .value());

  EXPECT_EQ(
      run(close_stopped_runs(bus_, {task, call, ending, unnoted, closed_elsewhere}, kStopped)), 2u);
  for (const auto& [stream, stopped] :
       {std::pair{std::string("task"), task}, std::pair{std::string("call"), call}}) {
    SCOPED_TRACE(stream);
    const auto events = read(stream);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(*events[0].kind.get_if<events::WorkflowCompleted>(),
              events::WorkflowCompleted{false});
    EXPECT_EQ(events[0].source, "engine");
    EXPECT_EQ(*events[1].kind.get_if<events::PipelineCompleted>(),
              (events::PipelineCompleted{stopped.pipeline, false, std::nullopt, kStopped}));
    EXPECT_EQ(events[1].source, stopped.source);
    for (const auto& event : events) EXPECT_EQ(event.correlation_id, stopped.correlation_id);
    EXPECT_TRUE(stopped.note->end_taken());
    EXPECT_FALSE(run(publish_run_completion(bus_, stopped.note, completion(stopped, stream))));
    EXPECT_EQ(read(stream).size(), 2u);
  }
  EXPECT_TRUE(read("elsewhere").empty());
  EXPECT_TRUE(run(publish_run_completion(bus_, ending.note, completion(ending, "ending"))));
  EXPECT_EQ(read("ending").size(), 1u);
  EXPECT_TRUE(run(store_->request_owners_with_prefix("run:")).value().empty());
}

// Fails every write of many owners' events at once.
class FailingBatches final : public events::store::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  events::store::StoreTask<std::vector<bool>> append_all_as_owner(
      std::vector<events::store::OwnedEvents>&) override {
    co_return std::unexpected(events::store::StoreError::connection("disk I/O error"));
  }
};

TEST_F(StoppedRunsTest, ARunWhoseStopCouldNotBeRecordedRecordsItsOwnEnd) {
  const StoppedRun call = under_way("call", "engine");
  auto failing = std::make_shared<events::EventBus>(std::make_shared<FailingBatches>(store_));
  EXPECT_EQ(run(close_stopped_runs(failing, {call}, kStopped)), 0u);
  EXPECT_FALSE(call.note->end_taken());
  EXPECT_TRUE(run(publish_run_completion(bus_, call.note, completion(call, "call"))));
  EXPECT_EQ(read("call").size(), 1u);
}

}  // namespace
}  // namespace kavo::runtime
