#include "handlers/event_router.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "events/store/factory.hpp"
#include "events/store/watcher.hpp"
#include "handlers/pipeline_fixture.hpp"
#include "store/forwarding_store.hpp"
#include "store/held_owner_appends.hpp"
#include "store/refusing_log.hpp"

namespace kavo::handlers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Ids = std::vector<std::string>;
using runtime::ActionExecutor;
using runtime::ToolCallContext;
using runtime::ToolOutcome;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Takes a second before it answers, and will not be hurried.
class StubbornExecutor final : public runtime::ActionExecutor {
 public:
  asio::awaitable<runtime::ToolOutcome> execute(std::string, std::string,
                                                const runtime::ToolCallContext&,
                                                std::optional<engine::tools::Intention>) override {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    entered->set();
    co_await sleep_for(1s);
    co_return runtime::ToolOutcome::success("late");
  }

  std::shared_ptr<util::OneShot> entered = std::make_shared<util::OneShot>();
};

// Holds every shell command until the gate opens; any other tool succeeds at once.
class GateExecutor final : public runtime::ActionExecutor {
 public:
  asio::awaitable<runtime::ToolOutcome> execute(std::string tool, std::string,
                                                const runtime::ToolCallContext&,
                                                std::optional<engine::tools::Intention>) override {
    if (tool == "execute_shell_command") co_await gate->wait();
    co_return runtime::ToolOutcome::success("ok");
  }

  std::shared_ptr<util::OneShot> gate = std::make_shared<util::OneShot>();
};

// Holds each shell command until it is let through, the oldest first; any
// other tool succeeds at once.
class TurnstileExecutor final : public runtime::ActionExecutor {
 public:
  asio::awaitable<runtime::ToolOutcome> execute(std::string tool, std::string,
                                                const runtime::ToolCallContext&,
                                                std::optional<engine::tools::Intention>) override {
    if (tool == "execute_shell_command") {
      auto pass = std::make_shared<util::OneShot>();
      {
        std::lock_guard lock(mutex_);
        ++entered_;
        if (open_) pass->set();
        held_.push_back(pass);
      }
      co_await pass->wait();
    }
    co_return runtime::ToolOutcome::success("ok");
  }

  std::size_t entered() const {
    std::lock_guard lock(mutex_);
    return entered_;
  }

  void let_one_through() {
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(held_.empty());
    held_.front()->set();
    held_.pop_front();
  }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    for (auto& pass : held_) pass->set();
    held_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::size_t entered_ = 0;
  bool open_ = false;
  std::deque<std::shared_ptr<util::OneShot>> held_;
};

// Holds every checkpoint until opened: a run whose completion was written
// then stays listed among the router's runs for as long as the test needs.
class HeldCheckpoints final : public events::store::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  events::store::StoreTask<void> checkpoint() override {
    waiting->set();
    co_await open->wait();
    co_return co_await ForwardingStore::checkpoint();
  }

  std::shared_ptr<util::OneShot> waiting = std::make_shared<util::OneShot>();
  std::shared_ptr<util::OneShot> open = std::make_shared<util::OneShot>();
};

class EventRouterTest : public handlers::testing::PipelineFixture {
 public:
  void SetUp() override {
    PipelineFixture::SetUp();
    project_.config.policy = config::PolicyConfig{true, {"sleep *"}, {}, {}};
    add_pipeline(
        "name: main\ninputs: [{name: v}]\nsteps:\n  - {id: a, tool: write_memory, args: {key: k, "
        "content: "
        "\"${inputs.v}\"}}\n  - {id: b, tool: read_memory, args: {key: k}, depends_on: "
        "[a]}\n");
    add_pipeline(
        "name: other\ninputs: [{name: v}]\nsteps:\n  - {id: a, tool: write_memory, args: {key: "
        "k}}\n");
    add_pipeline(
        "name: slow\ninputs: [{name: v}]\nsteps:\n  - {id: s, tool: execute_shell_command, args: "
        "{command: "
        "\"sleep 30\"}}\n");
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    out_ = std::make_unique<util::StdoutWriter>(fds_[1]);
    auto other = events::store::open_store(events::store::StoreBackend::Sqlite{dir_ / "events.db"});
    ASSERT_TRUE(other.has_value());
    other_ = std::move(*other);
  }
  void TearDown() override {
    if (watcher_) run(watcher_->shutdown());
    watcher_.reset();
    out_.reset();
    close(fds_[0]);
    close(fds_[1]);
    PipelineFixture::TearDown();
  }

  // The runtime, a watcher polling every 20 ms, and the router over both,
  // taking the requests after the global row `from` (by default, the last).
  std::shared_ptr<EventRouter> start(EventRouter::ServedSet served,
                                     std::optional<std::uint64_t> from = std::nullopt) {
    runtime_shared_ = std::make_shared<runtime::Runtime>(build());
    watcher_ = events::store::StoreWatcher::start(runtime_.executor(), store_, bus_,
                                                  events::store::WatcherSettings{20ms, 256, 16});
    if (!from) from = run(store_->max_global_seq()).value();
    return EventRouter::start(runtime_.executor(), runtime_shared_, std::move(served), *from,
                              *out_);
  }

  // A request appended through another connection, as another process writes
  // it; its event id.
  util::Uuid request(const std::string& stream, const std::string& pipeline,
                     std::optional<util::Uuid> correlation = std::nullopt,
                     std::string source = "connector:cron") {
    auto event = events::Event::create(stream, events::PipelineRequested{pipeline, {{"v", "1"}}},
                                       std::move(source));
    event.correlation_id = correlation;
    EXPECT_TRUE(run(other_->append(event)).has_value());
    return event.id;
  }

  // The first event of a run of `request` that another serve took: it claims
  // the request in the same append.
  void claim_started(const std::string& stream, const util::Uuid& request) {
    auto started =
        events::Event::create(stream, events::WorkflowStarted{"pipeline: main", 2}, "engine");
    started.causation_id = request;
    auto claimed =
        run(other_->append_claiming(started, request.to_string(), events::store::ClaimStep::Start));
    ASSERT_TRUE(claimed.has_value());
    ASSERT_EQ(claimed->outcome, events::store::ClaimOutcome::Claimed);
  }

  // The completion the other serve records for that run.
  void claim_finished(const std::string& stream, const util::Uuid& request) {
    auto completed = events::Event::create(
        stream, events::PipelineCompleted{"main", true, std::nullopt, std::nullopt}, "kavo-serve");
    auto claimed = run(
        other_->append_claiming(completed, request.to_string(), events::store::ClaimStep::Finish));
    ASSERT_TRUE(claimed.has_value());
    ASSERT_EQ(claimed->outcome, events::store::ClaimOutcome::Claimed);
  }

  // Waits (at most 20 s) until `stream` holds `count` completions.
  bool wait_for_completions(const std::string& stream, std::size_t count) {
    return run([&]() -> asio::awaitable<bool> {
      for (int i = 0; i < 1000; ++i) {
        if (completions(stream).size() >= count) co_return true;
        co_await sleep_for(20ms);
      }
      co_return false;
    }());
  }

  // The requests named by the stream's WorkflowStarted events, in order;
  // fails when one run opens before the one before it closed.
  Ids runs_in_order(const std::string& stream) {
    Ids started_by;
    bool open = false;
    for (const auto& event : read(stream)) {
      if (event.kind.get_if<events::WorkflowStarted>() && event.causation_id) {
        EXPECT_FALSE(open) << "a run opened while another ran on " << stream;
        open = true;
        started_by.push_back(event.causation_id->to_string());
      }
      if (event.kind.get_if<events::PipelineCompleted>()) open = false;
    }
    return started_by;
  }

  void append_started(const std::string& stream, std::optional<util::Uuid> cause) {
    auto started =
        events::Event::create(stream, events::WorkflowStarted{"pipeline: main", 2}, "engine");
    started.causation_id = cause;
    ASSERT_TRUE(run(other_->append(started)).has_value());
  }

  // Waits (at most 20 s) until `stream` holds an event of `kind`.
  bool wait_for_kind(const std::string& stream, std::string_view kind) {
    return run([&]() -> asio::awaitable<bool> {
      for (int i = 0; i < 1000; ++i) {
        auto events = co_await store_->read_stream(stream, 0);
        for (const auto& event : events.value_or(std::vector<events::Event>{})) {
          if (event.kind.type_name() == kind) co_return true;
        }
        co_await sleep_for(20ms);
      }
      co_return false;
    }());
  }

  std::string printed() {
    (void)out_->flush();
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  }

  std::vector<events::Event> completions(const std::string& stream) {
    std::vector<events::Event> out;
    for (auto& event : read(stream)) {
      if (event.kind.get_if<events::PipelineCompleted>()) out.push_back(std::move(event));
    }
    return out;
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<util::StdoutWriter> out_;
  events::store::EventStorePtr other_;
  std::shared_ptr<const runtime::Runtime> runtime_shared_;
  std::optional<events::store::StoreWatcher> watcher_;
};

TEST_F(EventRouterTest, RunsServedRequestsOnceOnTheirOwnStreams) {
  const std::uint64_t from = run(store_->max_global_seq()).value();
  // A request that another serve already runs: its run's WorkflowStarted
  // claimed it.
  claim_started("s-taken", request("s-taken", "main"));
  auto router = start(std::set<std::string>{"main"}, from);
  const util::Uuid given = util::Uuid::new_v4();
  request("s-one", "main");
  request("s-unserved", "other");
  // The engine's own request: a self run that serves itself.
  request("s-engine", "main", std::nullopt, "engine");
  request("s-two", "main", given);
  ASSERT_TRUE(wait_for_kind("s-one", "PipelineCompleted"));
  ASSERT_TRUE(wait_for_kind("s-two", "PipelineCompleted"));

  const auto one = read("s-one");
  ASSERT_GE(one.size(), 3u);
  const util::Uuid fresh = *one[1].correlation_id;
  EXPECT_EQ(one[1].kind.type_name(), "WorkflowStarted");
  for (std::size_t i = 1; i < one.size(); ++i) EXPECT_EQ(one[i].correlation_id, fresh) << i;
  EXPECT_EQ(one.back().source, "kavo-serve");
  EXPECT_EQ(*one.back().kind.get_if<events::PipelineCompleted>(),
            (events::PipelineCompleted{"main", true, "1", std::nullopt}));
  EXPECT_EQ(read("s-two").back().correlation_id, given);
  EXPECT_EQ(printed(), "  -> received PipelineRequested for 'main' (corr=" + fresh.to_string() +
                           ", stream=s-one)\n  -> received PipelineRequested for 'main' (corr=" +
                           given.to_string() + ", stream=s-two)\n");
  for (const char* skipped : {"s-unserved", "s-engine"}) EXPECT_EQ(read(skipped).size(), 1u);
  EXPECT_EQ(read("s-taken").size(), 2u);
  EXPECT_EQ(run(router->stop()).interrupted, 0u);
}

TEST_F(EventRouterTest, RequestsOnOneStreamRunOneAfterAnother) {
  auto router = start(std::set<std::string>{"main"});
  // A stream that ran a workflow before still takes new requests.
  append_started("s-chat", std::nullopt);
  const Ids asked = {request("s-chat", "main").to_string(), request("s-chat", "main").to_string(),
                     request("s-chat", "main").to_string()};
  ASSERT_TRUE(run([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 1000; ++i) {
      if (completions("s-chat").size() == 3) co_return true;
      co_await sleep_for(20ms);
    }
    co_return false;
  }()));
  // Each run opens after the one before it closed, and names its request.
  EXPECT_EQ(runs_in_order("s-chat"), asked);
  EXPECT_EQ(run(router->stop()).interrupted, 0u);
}

TEST_F(EventRouterTest, ABacklogOnOneStreamHoldsBackNoOtherStream) {
  auto gate = std::make_shared<GateExecutor>();
  executor_ = gate;
  const std::uint64_t from = run(store_->max_global_seq()).value();
  // More waiting runs on one stream than the router runs at once, each held
  // until the gate opens, and after them one request of another stream.
  Ids asked;
  for (std::size_t n = 0; n < kMaxRunsInFlight + 6; ++n) {
    asked.push_back(request("s-busy", "slow").to_string());
  }
  request("s-quiet", "other");
  auto router = start(std::nullopt, from);
  ASSERT_TRUE(wait_for_completions("s-quiet", 1));
  EXPECT_TRUE(completions("s-busy").empty());
  gate->gate->set();
  ASSERT_TRUE(wait_for_completions("s-busy", asked.size()));
  EXPECT_EQ(runs_in_order("s-busy"), asked);
  EXPECT_EQ(run(router->stop()).interrupted, 0u);
}

enum class Backlogs { StreamByStream, Interleaved };

class EventRouterBacklogsTest : public EventRouterTest,
                                public ::testing::WithParamInterface<Backlogs> {
 public:
  // Lets held runs through one at a time, each time until its slot is taken
  // again, until `stream` has started a run; how many it took, or none
  // within `most`.
  std::optional<std::size_t> releases_until_started(TurnstileExecutor& turnstile,
                                                    const std::string& stream, std::size_t most) {
    for (std::size_t released = 1; released <= most; ++released) {
      const std::size_t entered = turnstile.entered();
      turnstile.let_one_through();
      if (!wait_until([&] { return turnstile.entered() > entered; })) return std::nullopt;
      if (!payloads<events::WorkflowStarted>(stream).empty()) return released;
    }
    return std::nullopt;
  }

  bool wait_until(const std::function<bool()>& done) {
    return run([&]() -> asio::awaitable<bool> {
      for (int i = 0; i < 4000; ++i) {
        if (done()) co_return true;
        co_await sleep_for(5ms);
      }
      co_return false;
    }());
  }
};

TEST_P(EventRouterBacklogsTest, ANewStreamTakesAFreedSlotNoLaterThanTheBacklogs) {
  auto turnstile = std::make_shared<TurnstileExecutor>();
  executor_ = turnstile;
  const std::uint64_t from = run(store_->max_global_seq()).value();
  // More streams than slots, each with a backlog of runs held until let through.
  constexpr std::size_t kStreams = kMaxRunsInFlight + 6;
  constexpr std::size_t kBacklog = 3;
  std::vector<std::string> streams;
  for (std::size_t n = 0; n < kStreams; ++n) streams.push_back("s-chat-" + std::to_string(n));
  std::map<std::string, Ids> asked;
  if (GetParam() == Backlogs::StreamByStream) {
    for (const auto& stream : streams) {
      for (std::size_t k = 0; k < kBacklog; ++k) {
        asked[stream].push_back(request(stream, "slow").to_string());
      }
    }
  } else {
    for (std::size_t k = 0; k < kBacklog; ++k) {
      for (const auto& stream : streams)
        asked[stream].push_back(request(stream, "slow").to_string());
    }
  }
  auto router = start(std::nullopt, from);
  ASSERT_TRUE(wait_until([&] { return turnstile->entered() == kMaxRunsInFlight; }));
  // The streams beyond the slots arrived together; each freed slot but one in
  // two goes to one of them.
  const auto last_started = releases_until_started(*turnstile, streams.back(), 2 * 6);
  ASSERT_TRUE(last_started.has_value()) << "the streams beyond the slots never started";
  // Every stream holds a backlog now. A new one starts at one of the next two
  // freed slots, not after the backlogs.
  asked["s-new"].push_back(request("s-new", "slow").to_string());
  EXPECT_TRUE(releases_until_started(*turnstile, "s-new", 2).has_value());
  // Every request then runs once, each stream's in order.
  turnstile->open();
  for (const auto& [stream, requests] : asked) {
    ASSERT_TRUE(wait_for_completions(stream, requests.size())) << stream;
    EXPECT_EQ(runs_in_order(stream), requests) << stream;
    EXPECT_EQ(completions(stream).size(), requests.size()) << stream;
  }
  EXPECT_EQ(run(router->stop()).interrupted, 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, EventRouterBacklogsTest,
                         ::testing::Values(Backlogs::StreamByStream, Backlogs::Interleaved));

TEST_F(EventRouterTest, AStreamAnotherServeIsRunningWaitsForThatRunToComplete) {
  const std::uint64_t from = run(store_->max_global_seq()).value();
  const util::Uuid first = request("s-shared", "main");
  claim_started("s-shared", first);
  const util::Uuid second = request("s-shared", "main");
  auto router = start(std::set<std::string>{"main"}, from);
  // Neither the claimed request nor the one after it runs while that run is open.
  run(sleep_for(300ms));
  EXPECT_TRUE(completions("s-shared").empty());
  claim_finished("s-shared", first);
  ASSERT_TRUE(wait_for_completions("s-shared", 2));
  EXPECT_EQ(runs_in_order("s-shared"), (Ids{first.to_string(), second.to_string()}));
  EXPECT_EQ(run(router->stop()).interrupted, 0u);
}

TEST_F(EventRouterTest, ServingAllRunsAnyNameAndReportsMissingOnes) {
  auto router = start(std::nullopt);
  request("s-ghost", "ghost");
  // Published in this process: the bus hands it over; the watcher must not
  // hand it over a second time.
  ASSERT_TRUE(run(bus_->publish(events::Event::create(
                      "s-here", events::PipelineRequested{"main", {}}, "python")))
                  .has_value());
  ASSERT_TRUE(wait_for_kind("s-ghost", "PipelineCompleted"));
  ASSERT_TRUE(wait_for_kind("s-here", "PipelineCompleted"));
  const auto ghost = completions("s-ghost");
  ASSERT_EQ(ghost.size(), 1u);
  EXPECT_EQ(
      *ghost.front().kind.get_if<events::PipelineCompleted>(),
      (events::PipelineCompleted{"ghost", false, std::nullopt, "pipeline 'ghost' not found"}));
  // Give a second delivery time to show up before counting.
  run(sleep_for(200ms));
  EXPECT_EQ(completions("s-here").size(), 1u);
  EXPECT_EQ(run(router->stop()).interrupted, 0u);
}

TEST_F(EventRouterTest, StopInterruptsRunsAndRecordsEachOnce) {
  auto router = start(std::nullopt);
  request("s-slow", "slow");
  ASSERT_TRUE(wait_for_kind("s-slow", "WorkflowNodeStarted"));
  auto counts = run(router->stop());
  EXPECT_EQ(counts.interrupted, 1u);
  EXPECT_EQ(counts.detached, 0u);
  const auto done = completions("s-slow");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done.front().source, "kavo-serve");
  EXPECT_EQ(*done.front().kind.get_if<events::PipelineCompleted>(),
            (events::PipelineCompleted{"slow", false, std::nullopt,
                                       "serve stopped before the run finished"}));
  // The run took its abort path before the router recorded it.
  const auto kinds_seen = kinds("s-slow");
  EXPECT_NE(std::ranges::find(kinds_seen, "WorkflowCompleted"), kinds_seen.end());
  // Stopped routers take nothing more.
  request("s-late", "main");
  run(sleep_for(200ms));
  EXPECT_EQ(read("s-late").size(), 1u);
}

TEST_F(EventRouterTest, AStopRecordsTheRunsEndsTogetherBeforeAnythingTheirStoppingWrites) {
  auto router = start(std::nullopt);
  const std::set<std::string> streams{"s-1", "s-2", "s-3"};
  for (const auto& stream : streams) request(stream, "slow");
  for (const auto& stream : streams) ASSERT_TRUE(wait_for_kind(stream, "ShellSessionStarted"));
  EXPECT_EQ(run(router->stop()).interrupted, streams.size());
  // The runs' ends, one after another in the log, and before what the runs
  // wrote on being stopped (their shells' ends).
  const auto log = run(store_->read_all(0, 100000)).value();
  auto ours = [&](const events::Event& event) { return streams.contains(event.stream_id); };
  auto is_end = [](const events::Event& event) {
    return event.kind.get_if<events::WorkflowCompleted>() ||
           event.kind.get_if<events::PipelineCompleted>();
  };
  const auto first_end =
      std::ranges::find_if(log, [&](const events::Event& e) { return ours(e) && is_end(e); });
  ASSERT_GE(std::distance(first_end, log.end()), std::ptrdiff_t(2 * streams.size()));
  for (auto it = first_end; it != first_end + 2 * streams.size(); ++it)
    EXPECT_TRUE(ours(*it) && is_end(*it)) << it->kind.type_name() << " on " << it->stream_id;
  for (auto it = log.begin(); it != first_end; ++it)
    EXPECT_FALSE(ours(*it) && it->kind.get_if<events::ShellSessionClosed>()) << it->stream_id;
  for (const auto& stream : streams) {
    const auto done = completions(stream);
    ASSERT_EQ(done.size(), 1u) << stream;
    EXPECT_EQ(done.front().kind.get_if<events::PipelineCompleted>()->error,
              "serve stopped before the run finished");
    EXPECT_EQ(done.front().source, "kavo-serve");
  }
}

TEST_F(EventRouterTest, ARunWhoseCompletionIsWrittenIsNotCountedAsStopped) {
  auto held = std::make_shared<HeldCheckpoints>(store_);
  store_ = held;
  auto router = start(std::nullopt);
  request("s-done", "main");
  // Its completion is in the log, and the router still lists the run: it
  // waits for the checkpoint that follows.
  ASSERT_TRUE(wait_for_kind("s-done", "PipelineCompleted"));
  ASSERT_TRUE(run(held->waiting->wait_for(20s)));
  const auto counts = run(router->stop(100ms));
  held->open->set();
  EXPECT_EQ(counts.interrupted, 0u);
  EXPECT_EQ(counts.detached, 0u);
  const auto done = completions("s-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done.front().kind.get_if<events::PipelineCompleted>()->success);
}

TEST_F(EventRouterTest, ARunThatIgnoresTheStopIsDetachedAtTheBound) {
  auto stubborn = std::make_shared<StubbornExecutor>();
  executor_ = stubborn;
  auto router = start(std::nullopt);
  request("s-stubborn", "other");
  // Stopped only once the step is past its last cancellable point.
  ASSERT_TRUE(run(stubborn->entered->wait_for(20s)));
  auto counts = run(router->stop(100ms));
  EXPECT_EQ(counts.interrupted, 1u);
  EXPECT_EQ(counts.detached, 1u);
  ASSERT_EQ(completions("s-stubborn").size(), 1u);
  // The run ends later on its own; it records no second completion.
  ASSERT_TRUE(wait_for_kind("s-stubborn", "WorkflowCompleted"));
  run(sleep_for(100ms));
  const auto done = completions("s-stubborn");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done.front().kind.get_if<events::PipelineCompleted>()->error,
            "serve stopped before the run finished");
}

// A run that ended on its own just before the stop, its completion still
// queued behind other writes: the stop's one write records that completion,
// as the router would, beside the stopped run's end.
TEST_F(EventRouterTest, ARunThatEndedBeforeTheStopHasItsCompletionInTheStopsWrite) {
  auto held = std::make_shared<events::store::testing::HeldOwnerAppends>(store_);
  store_ = held;
  bus_ = std::make_shared<events::EventBus>(held);
  auto router = start(std::nullopt);
  request("s-slow", "slow");
  ASSERT_TRUE(wait_for_kind("s-slow", "ShellSessionStarted"));
  request("s-done", "main");
  ASSERT_TRUE(run(held->waiting->wait_for(20s)));
  run(router->record_stops());
  for (const auto& [stream, success] : {std::pair{"s-done", true}, std::pair{"s-slow", false}}) {
    SCOPED_TRACE(stream);
    const auto done = completions(stream);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done.front().source, "kavo-serve");
    EXPECT_EQ(done.front().kind.get_if<events::PipelineCompleted>()->success, success);
  }
  held->open->set();
  const auto counts = run(router->stop());
  EXPECT_EQ(counts.interrupted, 1u);
  EXPECT_EQ(completions("s-done").size(), 1u);
  EXPECT_EQ(completions("s-slow").size(), 1u);
  EXPECT_EQ(*completions("s-done").front().kind.get_if<events::PipelineCompleted>(),
            (events::PipelineCompleted{"main", true, "1", std::nullopt}));
}

// The router's completion of a run, refused as busy, is recorded once the
// lock goes; one refused for good is said. Either way it is written once at most.
TEST_F(EventRouterTest, ARunsCompletionIsRecordedOnceTheLockGoesOrItsLossIsSaid) {
  using events::store::StoreError;
  using events::store::testing::RefusingLog;
  struct Case {
    const char* stream;
    StoreError error;
    int refusals;
    int tries;
    std::size_t recorded;
    std::string said;
  };
  const std::vector<Case> cases{
      {"s-locked", RefusingLog::busy(), 3, 4, 1, ""},
      {"s-broken", StoreError::connection("disk I/O error"), 1, 1, 0,
       "kavo: could not record PipelineCompleted on stream 's-broken': disk I/O error; the run "
       "is not recorded as a success\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    TearDown();
    SetUp();
    auto log = std::make_shared<RefusingLog>(store_, std::set<std::string>{"PipelineCompleted"},
                                             c.error, c.refusals);
    store_ = log;
    bus_ = std::make_shared<events::EventBus>(log);
    auto router = start(std::nullopt);
    ::testing::internal::CaptureStderr();
    request(c.stream, "main");
    ASSERT_TRUE(wait_for_kind(c.stream, "WorkflowCompleted"));
    const bool tried = run([&]() -> asio::awaitable<bool> {
      for (int i = 0; i < 1000 && log->tries("PipelineCompleted") < c.tries; ++i)
        co_await sleep_for(20ms);
      co_return log->tries("PipelineCompleted") >= c.tries;
    }());
    if (c.recorded > 0) ASSERT_TRUE(wait_for_completions(c.stream, c.recorded));
    EXPECT_TRUE(tried);
    EXPECT_EQ(log->tries("PipelineCompleted"), c.tries);
    EXPECT_EQ(completions(c.stream).size(), c.recorded);
    EXPECT_EQ(run(router->stop()).interrupted, 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said);
    // A stop that comes while the run is still leaving the router records
    // the end it kept, with its own write: once, whichever comes first.
    EXPECT_LE(completions(c.stream).size(), 1u);
  }
}

}  // namespace
}  // namespace kavo::handlers
