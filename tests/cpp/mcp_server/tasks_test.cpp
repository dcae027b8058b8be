// MCP tasks: the task request, the life of a task over a scripted run, and the
// ids a client may choose.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "mcp_server/handlers.hpp"
#include "mcp_server/tasks.hpp"
#include "runtime/runtime_fixture.hpp"
#include "server_fixture.hpp"
#include "store/forwarding_store.hpp"
#include "store/refusing_log.hpp"
#include "util/async/oneshot.hpp"
#include "util/async/runtime.hpp"
#include "util/id/uuid_parse.hpp"
#include "util/json/value_text.hpp"

namespace kavo::mcp_server {
namespace {

using testing::project_of;
using testing::run_result;

// A task can be asked for under the `_meta` key, where the client names the id, or with
// `params.task`, where the server makes one up. Anything malformed in the request itself means an
// ordinary call, not an error.
TEST(ReadTaskRequest, TheMetaKeyFirstThenParamsTask) {
  const auto meta = [](nlohmann::json request) {
    return nlohmann::json{{"name", "p"}, {"_meta", {{"modelcontextprotocol.io/task", request}}}};
  };
  // An empty form means the params ask for no task. An empty id with a form means the id is
  // generated, so only its shape can be checked.
  struct Case {
    const char* name;
    nlohmann::json params;
    std::optional<TaskForm> form;
    std::optional<std::string> id;  // for the meta form
    std::optional<std::int64_t> ttl;
  };
  // A ttl counts only if it is a JSON integer that fits 64 signed bits; otherwise it is dropped
  // and the task request stands. Both 5.0 and 1e3 parse as floating point, and 2^63 is one too
  // large, while 2^63-1 and -5 are kept. When both forms are present the `_meta` one wins whole:
  // the other's ttl of 1 is not borrowed.
  const std::vector<Case> cases = {
      {"no _meta", {{"name", "p"}}, std::nullopt, std::nullopt, std::nullopt},
      {"_meta not an object", {{"_meta", 5}}, std::nullopt, std::nullopt, std::nullopt},
      {"key not an object", meta("t"), std::nullopt, std::nullopt, std::nullopt},
      {"numeric taskId", meta({{"taskId", 5}}), std::nullopt, std::nullopt, std::nullopt},
      {"ttl without taskId", meta({{"ttl", 5}}), std::nullopt, std::nullopt, std::nullopt},
      {"ttl 5", meta({{"taskId", "t"}, {"ttl", 5}}), TaskForm::MetaKey, "t", 5},
      {"ttl -5", meta({{"taskId", "t"}, {"ttl", -5}}), TaskForm::MetaKey, "t", -5},
      {"ttl 5.0", meta({{"taskId", "t"}, {"ttl", 5.0}}), TaskForm::MetaKey, "t", std::nullopt},
      {"ttl 1e3", meta(nlohmann::json::parse(R"({"taskId":"t","ttl":1e3})")), TaskForm::MetaKey,
       "t", std::nullopt},
      {"ttl 2^63", meta(nlohmann::json::parse(R"({"taskId":"t","ttl":9223372036854775808})")),
       TaskForm::MetaKey, "t", std::nullopt},
      {"ttl 2^63-1", meta(nlohmann::json::parse(R"({"taskId":"t","ttl":9223372036854775807})")),
       TaskForm::MetaKey, "t", INT64_MAX},
      {"ttl text", meta({{"taskId", "t"}, {"ttl", "5"}}), TaskForm::MetaKey, "t", std::nullopt},
      {"task {}",
       {{"task", nlohmann::json::object()}},
       TaskForm::ParamsTask,
       std::nullopt,
       std::nullopt},
      {"task with ttl", {{"task", {{"ttl", 60000}}}}, TaskForm::ParamsTask, std::nullopt, 60000},
      {"task true", {{"task", true}}, std::nullopt, std::nullopt, std::nullopt},
      {"task null", {{"task", nullptr}}, std::nullopt, std::nullopt, std::nullopt},
      {"both forms",
       {{"task", {{"ttl", 1}}}, {"_meta", {{"modelcontextprotocol.io/task", {{"taskId", "m"}}}}}},
       TaskForm::MetaKey,
       "m",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = read_task_request(c.params);
    // Both must be present or both absent; after that, one check of the request is enough before
    // reading either.
    ASSERT_EQ(request.has_value(), c.form.has_value());
    if (!request) continue;
    EXPECT_EQ(request->form, *c.form);
    EXPECT_EQ(request->ttl, c.ttl);
    if (c.id) {
      EXPECT_EQ(request->task_id, *c.id);
    } else {
      // A generated id is a version 4 UUID. Index 14 is the version digit, after eight digits, a
      // dash, four digits and a dash. Parsing and printing it back must give the same text, so it
      // is in canonical form.
      EXPECT_EQ(request->task_id.size(), 36u);
      EXPECT_EQ(request->task_id[14], '4');
      EXPECT_EQ(request->task_id, util::parse_uuid(request->task_id)->to_string());
    }
  }
}

// A context over a real store and bus whose runs wait for a release.
class TaskLifeTest : public runtime::testing::StoreBusFixture {
 protected:
  void SetUp() override {
    StoreBusFixture::SetUp();
    auto rt = std::make_shared<runtime::Runtime>();
    rt->project = std::make_shared<const config::LoadedProject>(
        project_of({"name: p\nsteps: []\nexpose: {mcp: {}}\n"}));
    rt->store = store_;
    rt->bus = bus_;
    context_ = std::make_shared<RequestContext>();
    context_->runtime = rt;
    context_->tasks = std::make_shared<TaskStore>();
    // The signal and the outcome are read through `this` when the run gets to them, so a test can
    // change the outcome up to the creation of the task.
    context_->run_pipeline = [this](handlers::PipelineRunRequest request,
                                    std::shared_ptr<const util::OneShot> stop)
        -> asio::awaitable<std::expected<handlers::RunPipelineResult, std::string>> {
      // The release is looked at before the stop, so a run with both set ends with its outcome,
      // not as stopped.
      if (!co_await testing::released_or_stopped(release_, stop))
        co_return std::unexpected(std::string("run stopped before it finished"));
      co_return outcome_(request);
    };
  }

  // The runs read this fixture's members and write to its store, so they must have ended before
  // the base class is torn down.
  void TearDown() override {
    if (context_) testing::end_task_runs(*context_->tasks);
    StoreBusFixture::TearDown();
  }

  // Creates a task for pipeline "p" without a ttl and returns once creation is answered. The run
  // goes on by itself, so call `settle` before checking how it ended.
  std::expected<HandlerSuccess, RpcError> create(std::string id,
                                                 TaskForm form = TaskForm::MetaKey) {
    return async_.block_on(create_task(TaskRequest{std::move(id), std::nullopt, form}, "p",
                                       {{"k", "v"}}, 1, context_));
  }

  TaskEntryPtr entry(const std::string& id) { return context_->tasks->get(id); }

  // Waits for the run to end (or be aborted).
  static void settle(const TaskEntryPtr& entry) {
    // Waits for the run's own end, which comes after its completion is written, not for a status
    // change. A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(entry->run->ended.wait_blocking_for(std::chrono::seconds(10)));
  }

  // Reads the fixture's real store, even while a test has put another store into the context. A
  // failed read counts as no events.
  std::vector<events::Event> stream_events(const std::string& stream) {
    // The store and name are passed as parameters because a coroutine keeps its own copies of
    // those, whereas captures live in the lambda object.
    return async_.block_on([](events::store::EventStorePtr store,
                              std::string s) -> asio::awaitable<std::vector<events::Event>> {
      auto read = co_await store->read_stream(s, 0);
      co_return read.value_or(std::vector<events::Event>{});
    }(store_, stream));
  }

  std::shared_ptr<RequestContext> context_;
  // Once set it stays set, so tasks created afterwards run straight through.
  util::OneShot release_;
  std::function<std::expected<handlers::RunPipelineResult, std::string>(
      const handlers::PipelineRunRequest&)>
      outcome_ = [](const handlers::PipelineRunRequest& r) {
        return run_result(*r.stream_id, true, "done");
      };
  // Last, so destroyed first: its workers stop before the signal and the
  // context that runs still waiting use are gone.
  util::MultiThreadRuntime async_{4};
};

TEST_F(TaskLifeTest, CreationAnswersAtOnceAndTheRunCompletesTheTask) {
  // Holds what the run returns, the status message the task should then show, and the exact text
  // of its result.
  struct Case {
    std::expected<handlers::RunPipelineResult, std::string> run;
    std::optional<std::string> message;
    std::string result;
  };
  // All three tasks end as completed; a failed pipeline shows in the message and in `isError`. A
  // run that returns without success gets a general message, while one that returns an error
  // passes on its text. The ids t0 to t2 must follow the order of the cases.
  const std::vector<Case> cases = {
      {run_result("s", true, "out"), std::nullopt,
       R"({"_meta":{"io.modelcontextprotocol/related-task":{"taskId":"t0"}},"content":[{"text":"out","type":"text"}],"isError":false})"},
      {run_result("s", false, std::nullopt), "pipeline reported failure",
       R"({"_meta":{"io.modelcontextprotocol/related-task":{"taskId":"t1"}},"content":[{"text":"pipeline failed","type":"text"}],"isError":true})"},
      {std::unexpected(std::string("step 'x' failed")), "step 'x' failed",
       R"({"_meta":{"io.modelcontextprotocol/related-task":{"taskId":"t2"}},"content":[{"text":"pipeline failed: step 'x' failed","type":"text"}],"isError":true})"},
  };
  // With the release already set, each run can end as soon as it starts.
  release_.set();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "t" + std::to_string(i);
    // Set before creation, because the run may ask for its outcome at once. The captured reference
    // stays good since the cases outlive the runs, and the last run has settled before the next
    // assignment.
    outcome_ = [&c = cases[i]](const handlers::PipelineRunRequest&) { return c.run; };
    auto created = create(id);
    ASSERT_TRUE(created.has_value());
    const auto& task = created->result->at("task");
    EXPECT_EQ(task.at("taskId"), id);
    EXPECT_EQ(task.at("pollInterval"), 1000);
    // The `create` helper passes no ttl, which must show as null and not be left out.
    EXPECT_TRUE(task.at("ttl").is_null());
    EXPECT_TRUE(task.at("createdAt").get<std::string>().ends_with("+00:00"));
    ASSERT_EQ(created->notifications.size(), 1u);
    EXPECT_EQ(created->notifications[0].method, "notifications/tasks/created");
    EXPECT_EQ(util::json_value_text(created->notifications[0].params),
              R"({"_meta":{"io.modelcontextprotocol/related-task":{"taskId":")" + id + "\"}}}");
    settle(entry(id));
    const auto state = entry(id)->read_state();
    EXPECT_EQ(state.status, TaskStatus::Completed);
    EXPECT_EQ(state.status_message, cases[i].message);
    auto result = async_.block_on(handle_tasks_result({{"taskId", id}}, *context_));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(util::json_value_text(*result->result), cases[i].result);

    const auto events = stream_events("mcp-task-" + id);
    // Just the request and the completion: the scripted run writes no events of its own.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].kind.get_if<events::PipelineRequested>());
    const auto* done = events[1].kind.get_if<events::PipelineCompleted>();
    ASSERT_NE(done, nullptr);
    // Only a run that returned an error has one in its completion. A result without success leaves
    // the field empty, although the task's message reports a failure.
    EXPECT_EQ(done->error, cases[i].run ? std::nullopt : std::optional(cases[i].run.error()));
    for (const auto& e : events) {
      EXPECT_EQ(e.source, "mcp");
      EXPECT_EQ(e.correlation_id, entry(id)->correlation_id);
    }
  }
}

// The release stays unset for the first two tasks, so only the stop set by the cancel can end
// their runs.
TEST_F(TaskLifeTest, CancelEndsLiveTasksOnlyAndAbortsTheRun) {
  ASSERT_TRUE(create("working").has_value());
  ASSERT_TRUE(create("asking").has_value());
  // Puts the task into the state of one waiting for an answer, without a channel, to show that
  // this state can be cancelled as well.
  entry("asking")->update([](TaskState& s) {
    s.status = TaskStatus::InputRequired;
    s.payload = nlohmann::json{{"prompt", "?"}};
    return true;
  });
  for (const char* id : {"working", "asking"}) {
    SCOPED_TRACE(id);
    auto answer = handle_tasks_cancel({{"taskId", id}}, *context_);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(util::json_value_text(*answer->result),
              std::string(R"({"_meta":{"io.modelcontextprotocol/related-task":{"taskId":")") + id +
                  "\"}}}");
    // A cancel changes the status at once, but the completion is written as the run ends, so the
    // stream can be checked only after this.
    settle(entry(id));
    const auto state = entry(id)->read_state();
    EXPECT_EQ(state.status, TaskStatus::Cancelled);
    EXPECT_EQ(state.status_message, "cancelled by requestor");
    // The aborted run is closed as the task says.
    const auto events = stream_events(std::string("mcp-task-") + id);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].source, "mcp");
    // The recorded error is the cancel's message, not the text the stopped runner returned. Log
    // and task thus give the same reason.
    EXPECT_EQ(*events[1].kind.get_if<events::PipelineCompleted>(),
              (events::PipelineCompleted{"p", false, std::nullopt, "cancelled by requestor"}));
    // A cancelled task has no result to give, so asking for one is an error that names its status.
    auto result = async_.block_on(handle_tasks_result({{"taskId", id}}, *context_));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              std::string("task `") + id + "` is not completed (status: cancelled)");
  }
  release_.set();
  ASSERT_TRUE(create("done").has_value());
  settle(entry("done"));
  const auto before = entry("done")->read_state();
  // Cancelling a finished task is answered without an error but changes nothing, not even the time
  // of its last update.
  ASSERT_TRUE(handle_tasks_cancel({{"taskId", "done"}}, *context_).has_value());
  const auto after = entry("done")->read_state();
  EXPECT_EQ(after.status, TaskStatus::Completed);
  EXPECT_EQ(after.last_updated_at, before.last_updated_at);
}

// A cancel is reported from when it is in force: its time is taken once the
// run's stop is set (a command of the run may start until then), not when
// the status changed and the task's waiters were woken, before the stop.
TEST_F(TaskLifeTest, ACancelIsStampedOnceTheRunsStopIsSet) {
  ASSERT_TRUE(create("c").has_value());
  const auto task = entry("c");
  const util::UtcTime woken{100, 0};
  const util::UtcTime in_force{200, 0};
  // The clock gives 100 before the stop is set and 200 after, so the recorded time reveals which
  // came first. It captures the stop and not the task, since a task holding a clock that holds the
  // task would never be freed.
  task->clock = [stop = task->run->stop, woken, in_force] {
    return stop->is_set() ? in_force : woken;
  };
  ASSERT_TRUE(TaskStore::cancel(*task));
  EXPECT_EQ(task->read_state().last_updated_at, in_force);
  // 200 seconds after the epoch is three minutes and twenty seconds past midnight.
  EXPECT_EQ(TaskStore::snapshot(*task).at("lastUpdatedAt"), "1970-01-01T00:03:20+00:00");
  settle(task);
}

// A task's completion refused as busy is recorded once the lock goes, and the
// task completes as its run did; one lost for good is said, and the task's
// result is the loss: its run is not in the log as ended.
TEST_F(TaskLifeTest, ATaskCompletionIsRecordedOnceTheLockGoesOrTheTaskFails) {
  using events::store::StoreError;
  using events::store::testing::RefusingLog;
  // `refusals` is how often the log turns the completion down, `tries` how many appends are
  // expected in all, and `lost` the store's error text if the event is never written.
  struct Case {
    const char* id;
    StoreError error;
    int refusals;
    int tries;
    std::optional<std::string> lost;  // none: recorded
  };
  // Busy is tried again, so three refusals and one success make four tries. A connection error is
  // final after the first, even though the log would have accepted a second.
  const std::vector<Case> cases{
      {"locked", RefusingLog::busy(), 3, 4, std::nullopt},
      {"broken", StoreError::connection("disk I/O error"), 1, 1, "disk I/O error"},
  };
  release_.set();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Only completions are refused. The request is still written, so creation succeeds and the
    // failure falls at the end of the run.
    auto log = std::make_shared<RefusingLog>(store_, std::set<std::string>{"PipelineCompleted"},
                                             c.error, c.refusals);
    auto refusing = std::make_shared<runtime::Runtime>(*context_->runtime);
    refusing->store = log;
    // The copied runtime still has a bus over the real log, so the bus has to be replaced along
    // with the store or writes could bypass the refusals.
    refusing->bus = std::make_shared<events::EventBus>(log);
    context_->runtime = refusing;
    ::testing::internal::CaptureStderr();
    // Stderr is captured from before this call because the run is already released and may report
    // its loss before creation returns.
    ASSERT_TRUE(create(c.id).has_value());
    settle(entry(c.id));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log->tries("PipelineCompleted"), c.tries);
    const auto state = entry(c.id)->read_state();
    // The status is completed in both cases. A lost completion shows in the status message, on
    // stderr, and as a stream that holds only the request.
    EXPECT_EQ(state.status, TaskStatus::Completed);
    const auto events = stream_events(std::string("mcp-task-") + c.id);
    if (!c.lost) {
      // Waiting out a lock is not worth a message: nothing is printed and the task looks like any
      // that succeeded.
      EXPECT_EQ(said, "");
      EXPECT_EQ(state.status_message, std::nullopt);
      ASSERT_EQ(events.size(), 2u);
      EXPECT_TRUE(events[1].kind.get_if<events::PipelineCompleted>()->success);
    } else {
      const std::string lost =
          std::string("could not record PipelineCompleted on stream 'mcp-task-") + c.id +
          "': " + *c.lost;
      EXPECT_EQ(said, "kavo: " + lost + "; the run is not recorded as a success\n");
      EXPECT_EQ(state.status_message, lost);
      EXPECT_EQ(events.size(), 1u);
    }
  }
}

// The run is free to end while the cancel comes in, so either may win. What counts is that the
// task's final status agrees with what the cancel returned.
TEST_F(TaskLifeTest, ACancelRacingTheEndOfTheRunStaysCancelled) {
  release_.set();
  // No store or bus: the race is between the run's end and the cancel alone.
  auto light = std::make_shared<runtime::Runtime>(*context_->runtime);
  light->store = nullptr;
  light->bus = nullptr;
  context_->runtime = light;
  // One round shows only one ordering of the threads, so many are tried. Each needs its own id
  // because earlier tasks stay in the task store.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "race-" + std::to_string(i);
    ASSERT_TRUE(create(id).has_value());
    // True means the cancel took effect, and the run ending afterwards must not turn the task into
    // a completed one. False means the run had finished first.
    const bool cancelled = TaskStore::cancel(*entry(id));
    settle(entry(id));
    const auto status = entry(id)->read_state().status;
    EXPECT_EQ(status, cancelled ? TaskStatus::Cancelled : TaskStatus::Completed) << id;
  }
}

// In this form a request for the result waits until the task ends, and a cancel is answered with
// the task's own fields instead of `_meta` alone.
TEST_F(TaskLifeTest, ParamsTaskFormWaitsForTheResultAndAnswersCancelWithTheTask) {
  ASSERT_TRUE(create("w", TaskForm::ParamsTask).has_value());
  ASSERT_TRUE(create("c", TaskForm::ParamsTask).has_value());
  // Each wait blocks its caller, so it gets a thread of its own while this one cancels and
  // releases.
  auto waiting = std::async(std::launch::async, [this] {
    return async_.block_on(handle_tasks_result({{"taskId", "w"}}, *context_));
  });
  auto cancelled_wait = std::async(std::launch::async, [this] {
    return async_.block_on(handle_tasks_result({{"taskId", "c"}}, *context_));
  });
  // This may come before or after the other thread has begun to wait; the result request must give
  // the same answer either way.
  auto cancel = handle_tasks_cancel({{"taskId", "c"}}, *context_);
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->result->at("status"), "cancelled");
  EXPECT_EQ(cancel->result->at("statusMessage"), "cancelled by requestor");
  EXPECT_TRUE(cancel->result->contains("_meta"));
  auto released_by_cancel = cancelled_wait.get();
  ASSERT_FALSE(released_by_cancel.has_value());
  EXPECT_EQ(released_by_cancel.error().message, "task `c` is not completed (status: cancelled)");
  // Cancelling "c" must not wake the wait on "w", whose run is still held. A short timeout is
  // enough to show it has not answered.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release_.set();
  auto released = waiting.get();
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->result->at("content")[0].at("text"), "done");
}

TEST_F(TaskLifeTest, ClientChosenIdsAreCheckedAndOneCreationWinsAnId) {
  // The list covers both length limits, 0 and 129, the two reserved texts, a control character,
  // bytes outside ASCII, and DEL, which is ASCII but not printable. The bar also separates the
  // fields of a resume token, which carries the stream name made from the id.
  for (const std::string& bad :
       {std::string(""), std::string(129, 'a'), std::string("a|b"), std::string("x:step:y"),
        std::string("tab\t"), std::string("caf\xc3\xa9"), std::string("del\x7f")}) {
    auto refused = create(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message,
              "invalid `taskId`: expected 1 to 128 printable ASCII characters without `|` or "
              "`:step:`");
  }
  // The longest id allowed, made of the highest printable ASCII character.
  EXPECT_TRUE(create(std::string(128, '~')).has_value());

  // A stream can exist in the log with no task in memory, for instance after a restart. Its id is
  // still in use; the refusal must add nothing to the stream and leave no task behind.
  append("mcp-task-old", events::PipelineRequested{"p", {}});
  auto stored = create("old");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message, "taskId `old` is already in use");
  EXPECT_EQ(stream_events("mcp-task-old").size(), 1u);
  EXPECT_EQ(entry("old"), nullptr);

  std::atomic<int> wins{0};
  std::vector<std::thread> racers;
  // All four ask for the same id at once. However they interleave, one gets the task and the rest
  // are refused.
  for (int i = 0; i < 4; ++i)
    racers.emplace_back([&] { wins += create("same").has_value() ? 1 : 0; });
  for (auto& r : racers) r.join();
  EXPECT_EQ(wins.load(), 1);
  // The release is unset, so the winner's run is still waiting and only its request is in the
  // stream. A second event would mean that a loser had written too.
  EXPECT_EQ(stream_events("mcp-task-same").size(), 1u);
  auto listed = handle_tasks_list(*context_);
  std::vector<std::string> ids;
  for (const auto& t : listed.result->at("tasks")) ids.push_back(t.at("taskId"));
  // Refused ids don't appear, and the order is that of creation: sorted by text, "same" would come
  // before the tildes.
  EXPECT_EQ(ids, (std::vector<std::string>{std::string(128, '~'), "same"}));
}

// Answers every claiming append as another process's claim would (or fails
// it, with no outcome); everything else reaches the real store.
class ClaimAnswers final : public events::store::testing::ForwardingStore {
 public:
  ClaimAnswers(events::store::EventStorePtr inner,
               std::optional<events::store::ClaimOutcome> outcome)
      : ForwardingStore(std::move(inner)), outcome_(outcome) {}

  // The event is not handed on to the real store, so a refused or failed claim leaves the stream
  // empty, as the test checks.
  events::store::StoreTask<events::store::ClaimedAppend> append_claiming(
      events::Event&, std::string, events::store::ClaimStep) override {
    if (!outcome_)
      co_return std::unexpected(events::store::StoreError::connection("disk I/O error"));
    co_return events::store::ClaimedAppend{*outcome_, 0};
  }

 private:
  // Empty stands for a store that fails, which is a different case from a claim that was refused.
  std::optional<events::store::ClaimOutcome> outcome_;
};

// The stream is checked empty before the task's request is written; a claim
// refused in between means another process took the id meanwhile: the id is
// in use, and no run starts. A store that fails is no refusal: the task runs,
// and its run claims the request as it starts.
TEST_F(TaskLifeTest, ARefusedClaimingWriteIsAnIdInUseAndStartsNoRun) {
  release_.set();
  // Atomic because the runs are started on worker threads while the test thread reads these
  // values.
  std::atomic<int> runs{0};
  std::atomic<bool> last_claimed{true};
  // A copy of the fixture's run function, taken before the member is replaced, so the wrapper
  // calls the original and not itself.
  auto inner = context_->run_pipeline;
  context_->run_pipeline = [&runs, &last_claimed, inner](
                               handlers::PipelineRunRequest request,
                               std::shared_ptr<const util::OneShot> stop) {
    ++runs;
    // Has to be read before the request is moved into the inner call below.
    last_claimed = request.request_claimed;
    return inner(std::move(request), std::move(stop));
  };
  const auto real = context_->runtime;
  struct Case {
    const char* id;
    std::optional<events::store::ClaimOutcome> outcome;
    bool created;
  };
  // Busy and taken must look the same to the client: the id is in use. Only the case without an
  // outcome creates its task on the first attempt.
  for (const Case& c : {Case{"busy", events::store::ClaimOutcome::Busy, false},
                        Case{"taken", events::store::ClaimOutcome::Taken, false},
                        Case{"failed", std::nullopt, true}}) {
    SCOPED_TRACE(c.id);
    auto answering = std::make_shared<runtime::Runtime>(*real);
    answering->store = std::make_shared<ClaimAnswers>(store_, c.outcome);
    answering->bus = std::make_shared<events::EventBus>(answering->store);
    context_->runtime = answering;
    const int runs_before = runs.load();
    auto created = create(c.id);
    if (!c.created) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().message, std::string("taskId `") + c.id + "` is already in use");
      // The refused creation must also take back its entry in memory, or the id would stay
      // blocked.
      EXPECT_EQ(entry(c.id), nullptr);
      EXPECT_EQ(runs.load(), runs_before);
      EXPECT_TRUE(stream_events(std::string("mcp-task-") + c.id).empty());
      // The id was let go: once the store claims again, it makes a task.
      context_->runtime = real;
      ASSERT_TRUE(create(c.id).has_value());
    } else {
      ASSERT_TRUE(created.has_value());
    }
    // The run starts on another thread, so its count and its claim flag can be trusted only after
    // it has ended.
    settle(entry(c.id));
    // Unclaimed when the write failed: the run claims as it starts.
    EXPECT_EQ(last_claimed.load(), !c.created);
    // One run in every case: the retry's after a refusal, or the first attempt's when the claiming
    // write failed.
    EXPECT_EQ(runs.load(), runs_before + 1);
    EXPECT_EQ(entry(c.id)->read_state().status, TaskStatus::Completed);
  }
}

// The JSON library's own equality treats 7 and 7.0 as equal, so this comparison must also look at
// the kind of number, inside arrays and objects too. The negative pair matters because the parser
// stores -7 as signed and 7 as unsigned.
TEST(SameJson, NumbersAndTextsOfOneValueDiffer) {
  const auto p = [](const char* t) { return nlohmann::json::parse(t); };
  EXPECT_TRUE(same_json(p("7"), p("7")));
  EXPECT_FALSE(same_json(p("7"), p("7.0")));
  EXPECT_FALSE(same_json(p("7"), p("\"7\"")));
  EXPECT_FALSE(same_json(p("-7"), p("-7.0")));
  EXPECT_TRUE(same_json(p("[1,{\"a\":1.5}]"), p("[1,{\"a\":1.5}]")));
  EXPECT_FALSE(same_json(p("[1]"), p("[1.0]")));
}

}  // namespace
}  // namespace kavo::mcp_server
