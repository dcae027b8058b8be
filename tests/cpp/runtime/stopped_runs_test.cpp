#include "runtime/stopped_runs.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "events/store/request_owner.hpp"
#include "runtime_fixture.hpp"
#include "store/forwarding_store.hpp"
#include "store/held_owner_appends.hpp"

namespace kavo::runtime {
namespace {

namespace asio = boost::asio;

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

// A run that kept its own end just before the stop, its completion queued
// behind other writes (the stopping runs' ones, on a loaded server): the
// stop's one write records that completion as the run gave it, and the run's
// own write, when its turn comes, appends nothing.
TEST_F(StoppedRunsTest, ARunThatEndedOnItsOwnHasItsCompletionInTheStopsWrite) {
  auto held = std::make_shared<events::store::testing::HeldOwnerAppends>(store_);
  auto bus = std::make_shared<events::EventBus>(held);
  const StoppedRun stopped = under_way("stopped", "mcp");
  const StoppedRun ended = under_way("ended", "engine");
  const events::PipelineCompleted own{ended.pipeline, true, "the answer", std::nullopt};
  ASSERT_TRUE(ended.note->keep_end(RunOwnerNote::Completion{true, "the answer", std::nullopt}));
  auto own_write = std::make_shared<std::optional<bool>>();
  auto written = std::make_shared<util::OneShot>();
  auto event = events::Event::create("ended", own, "engine").with_correlation(ended.correlation_id);
  asio::co_spawn(
      runtime_.executor(),
      [bus, note = ended.note, event, own_write, written]() -> asio::awaitable<void> {
        *own_write = co_await publish_run_completion(bus, note, event);
        written->set();
      },
      asio::detached);
  ASSERT_TRUE(run(held->waiting->wait_for(std::chrono::seconds(20))));

  EXPECT_EQ(run(close_stopped_runs(bus, {stopped, ended}, kStopped)), 1u);
  auto events = read("ended");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].kind.get_if<events::PipelineCompleted>(), own);
  EXPECT_EQ(events[0].source, "engine");
  EXPECT_EQ(events[0].correlation_id, ended.correlation_id);
  EXPECT_EQ(read("stopped").size(), 2u);
  EXPECT_FALSE(ended.note->kept_completion().has_value());

  held->open->set();
  ASSERT_TRUE(run(written->wait_for(std::chrono::seconds(20))));
  EXPECT_EQ(*own_write, std::optional<bool>(false));
  EXPECT_EQ(read("ended").size(), 1u);
  EXPECT_TRUE(run(store_->request_owners_with_prefix("run:")).value().empty());
}

// The one who stops hears of a record that could not be written, with the
// runs it leaves open (those it was to record as stopped, not those that
// ended on their own and still write their own completions) and the store's
// error; a write of such completions alone says nothing, nor does a record
// written.
TEST_F(StoppedRunsTest, ARecordThatCannotBeWrittenIsReportedWithTheRunsItLeavesOpen) {
  struct Case {
    std::size_t stopped;
    std::size_t ended;
    std::optional<std::size_t> heard;
  };
  auto failing = std::make_shared<events::EventBus>(std::make_shared<FailingBatches>(store_));
  int streams = 0;
  for (const Case c : {Case{1, 2, 1}, Case{2, 1, 2}, Case{0, 2, std::nullopt}}) {
    SCOPED_TRACE(::testing::Message() << c.stopped << " stopped, " << c.ended << " ended");
    std::vector<StoppedRun> runs;
    for (std::size_t k = 0; k < c.stopped + c.ended; ++k) {
      runs.push_back(under_way("run-" + std::to_string(++streams), "engine"));
      if (k >= c.stopped)
        ASSERT_TRUE(
            runs.back().note->keep_end(RunOwnerNote::Completion{true, std::nullopt, std::nullopt}));
    }
    std::optional<std::pair<std::size_t, std::string>> heard;
    auto hear = [&heard](std::size_t count, const events::store::StoreError& error) {
      heard.emplace(count, error.text());
    };
    EXPECT_EQ(run(close_stopped_runs(failing, runs, kStopped, hear)), 0u);
    if (c.heard) {
      EXPECT_EQ(heard, (std::pair<std::size_t, std::string>{*c.heard, "disk I/O error"}));
    } else {
      EXPECT_FALSE(heard.has_value());
    }
    for (const auto& stopped : runs) EXPECT_FALSE(stopped.note->end_taken());

    heard.reset();
    EXPECT_EQ(run(close_stopped_runs(bus_, runs, kStopped, hear)), c.stopped);
    EXPECT_FALSE(heard.has_value());
  }
}

}  // namespace
}  // namespace kavo::runtime
