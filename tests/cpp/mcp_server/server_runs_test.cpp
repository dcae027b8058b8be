#include "mcp_server/server_runs.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "handlers/run_pipeline.hpp"
#include "mcp_server/server_fixture.hpp"
#include "runtime/dead_runs.hpp"
#include "runtime/runtime_fixture.hpp"
#include "store/held_owner_appends.hpp"
#include "store/refusing_log.hpp"

namespace kavo::mcp_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using RunOutcome = std::expected<handlers::RunPipelineResult, std::string>;

class ServerRunsTest : public runtime::testing::StoreBusFixture {
 public:
  // A run that notes its owner as a run's start does, then ends on its own
  // with "done", or, on the stream "slow", only when it is stopped.
  PipelineRunner inner() {
    return [store = store_, noted = noted_](
               handlers::PipelineRunRequest request,
               std::shared_ptr<const util::OneShot> stop) -> asio::awaitable<RunOutcome> {
      const std::string stream = request.stream_id.value();
      co_await runtime::record_run_owner(store, stream, util::Uuid::new_v4(), request.owner_note);
      if (stream == "slow") {
        noted->set();
        co_await stop->wait();
        (void)request.owner_note->keep_end(runtime::RunOwnerNote::Completion{
            false, std::nullopt, std::string(handlers::kRunStopped)});
        co_return std::unexpected(std::string(handlers::kRunStopped));
      }
      (void)request.owner_note->keep_end(
          runtime::RunOwnerNote::Completion{true, "done", std::nullopt});
      co_return handlers::RunPipelineResult{request.pipeline, stream, true, "done", {}};
    };
  }

  // A task's run on `stream`: the task records the run's completion once the
  // run returned, as "mcp". Set once the task has recorded it.
  std::shared_ptr<util::OneShot> start_task(const ServerRuns& runs, events::EventBusPtr bus,
                                            std::string stream) {
    auto ended = std::make_shared<util::OneShot>();
    handlers::PipelineRunRequest request;
    request.pipeline = "p";
    request.stream_id = stream;
    request.correlation_id = util::Uuid::new_v4();
    request.owner_note = std::make_shared<runtime::RunOwnerNote>();
    asio::co_spawn(
        runtime_.executor(),
        [runner = runs.runner(inner()), request, bus, ended]() -> asio::awaitable<void> {
          auto ran = co_await runner(request, nullptr);
          events::PipelineCompleted completed{"p", ran.has_value(), std::nullopt, std::nullopt};
          if (ran) completed.final_output = ran->final_output;
          if (!ran) completed.error = ran.error();
          (void)co_await runtime::publish_run_completion(
              bus, request.owner_note,
              events::Event::create(*request.stream_id, std::move(completed), "mcp")
                  .with_correlation(request.correlation_id));
          ended->set();
        },
        asio::detached);
    return ended;
  }

  std::vector<events::PipelineCompleted> completions(const std::string& stream) {
    std::vector<events::PipelineCompleted> found;
    for (const auto& event : read(stream)) {
      if (const auto* done = event.kind.get_if<events::PipelineCompleted>()) {
        EXPECT_EQ(event.source, "mcp");
        found.push_back(*done);
      }
    }
    return found;
  }

  std::shared_ptr<util::OneShot> noted_ = std::make_shared<util::OneShot>();
};

// A task whose run ended on its own just before the stop, the task's record
// of it queued behind other writes: the stop's one write records it beside
// the stopped run's end, and the task's own write adds nothing.
TEST_F(ServerRunsTest, ATaskWhoseRunEndedBeforeTheStopHasItsCompletionInTheStopsWrite) {
  auto held = std::make_shared<events::store::testing::HeldOwnerAppends>(store_);
  auto bus = std::make_shared<events::EventBus>(held);
  ServerRuns runs(bus);
  auto slow_ended = start_task(runs, bus, "slow");
  ASSERT_TRUE(run(noted_->wait_for(20s)));
  auto done_ended = start_task(runs, bus, "done");
  ASSERT_TRUE(run(held->waiting->wait_for(20s)));

  run(runs.record_stops());
  const events::PipelineCompleted done{"p", true, "done", std::nullopt};
  const events::PipelineCompleted stopped{"p", false, std::nullopt,
                                          std::string(handlers::kRunStopped)};
  EXPECT_EQ(completions("done"), std::vector{done});
  EXPECT_EQ(completions("slow"), std::vector{stopped});

  held->open->set();
  run(runs.stop_all(TaskStore{}, 5s));
  ASSERT_TRUE(run(slow_ended->wait_for(20s)));
  ASSERT_TRUE(run(done_ended->wait_for(20s)));
  EXPECT_EQ(completions("done"), std::vector{done});
  EXPECT_EQ(completions("slow"), std::vector{stopped});
  EXPECT_TRUE(run(store_->request_owners_with_prefix("run:")).value().empty());
}

// A call whose caller gives it no stop (a synchronous `tools/call`) is one
// only the server's end would stop: its writes the log refuses as busy are
// given up after the runtime's bound. A task's run, which its cancel stops,
// keeps waiting as any run with a stop does.
TEST_F(ServerRunsTest, ACallNobodyCanCancelWaitsABoundedTimeOnALockedLog) {
  ServerRuns runs(bus_);
  std::vector<bool> bounded;
  auto runner = runs.runner(
      [&bounded](handlers::PipelineRunRequest request,
                 std::shared_ptr<const util::OneShot> stop) -> asio::awaitable<RunOutcome> {
        EXPECT_NE(stop, nullptr);
        bounded.push_back(request.bounded_busy_wait);
        co_return handlers::RunPipelineResult{request.pipeline, "s", true, std::nullopt, {}};
      });
  auto cancel = std::make_shared<util::OneShot>();
  for (const auto& stop : {std::shared_ptr<util::OneShot>{}, cancel}) {
    EXPECT_TRUE(run(runner(handlers::PipelineRunRequest::make("p", {}), stop)).has_value());
  }
  EXPECT_EQ(bounded, (std::vector<bool>{true, false}));
}

// The same call run for real over a log locked for good: it ends with the
// store's error once the runtime's bound is spent, not when the server stops.
TEST_F(ServerRunsTest, ACallNobodyCanCancelEndsWithinItsBoundOnALockedLog) {
  using events::store::testing::RefusingLog;
  auto log = std::make_shared<RefusingLog>(store_, std::set<std::string>{}, RefusingLog::busy());
  auto runtime = std::make_shared<runtime::Runtime>();
  runtime->project = std::make_shared<const config::LoadedProject>(
      testing::project_of({"name: empty\nsteps: []\n"}));
  runtime->store = log;
  runtime->bus = std::make_shared<events::EventBus>(log);
  runtime->busy_write_bound = 300ms;
  ServerRuns runs(runtime->bus);
  auto runner = runs.runner(runtime_pipeline_runner(runtime));
  std::optional<RunOutcome> outcome;
  util::OneShot done;
  asio::co_spawn(
      runtime_.executor(),
      [](PipelineRunner runner, std::optional<RunOutcome>& outcome,
         util::OneShot& done) -> asio::awaitable<void> {
        outcome = co_await runner(handlers::PipelineRunRequest::make("empty", {}), nullptr);
        done.set();
      }(runner, outcome, done),
      asio::detached);
  ::testing::internal::CaptureStderr();
  const bool ended = run(done.wait_for(30s));
  if (!ended) {
    run(runs.stop_all(TaskStore{}, 5s));
    run(done.wait_for(30s));
  }
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << "the call still waited after 30 s";
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_TRUE(outcome->error().starts_with("could not record PipelineRequested on stream '"))
      << outcome->error();
  EXPECT_TRUE(outcome->error().ends_with("': database is locked")) << outcome->error();
}

}  // namespace
}  // namespace kavo::mcp_server
