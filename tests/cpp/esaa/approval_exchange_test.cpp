/*
 * Runs a shell command through the orchestrator's approval exchange and checks both the decision
 * and the events left in the log. Each test calls judge(), which starts a scripted channel if one
 * is given, evaluates the command against a deadline and then stops the channel; recorded()
 * afterwards turns the stream "run" into short strings to compare. The bus and the orchestrator
 * can be rebuilt over another store, which is how failing writes are tested. Reads go to the
 * SQLite store directly, so they show what was really stored.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "approval/scripted_channel.hpp"
#include "esaa/orchestrator.hpp"
#include "events/store/factory.hpp"
#include "store/refusing_log.hpp"
#include "util/async/runtime.hpp"

namespace kavo::esaa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::tools::ExecuteShellCommand;
using events::Event;
using testing::ScriptedAnswer;
using testing::ScriptedChannel;

// mkdtemp overwrites the X's in place, so it needs the string's own writable buffer, and the
// changed string is the path returned. Without a directory no test here can run, hence the abort.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "kavo-exchange-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Holds a fresh SQLite log in a temporary directory, with a bus and an orchestrator on top of it.
// The policy allows only "ls *", so a command such as "deploy" matches no rule and has to be
// approved.
class ApprovalExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    auto opened =
        events::store::open_store(events::store::StoreBackend::Sqlite{dir_ / "events.db"});
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
    use_store(store_);
  }
  void TearDown() override {
    // Dropped in the reverse order of their building, and before the directory that holds the
    // database is removed.
    orchestrator_.reset();
    bus_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // Replaces the bus and the orchestrator but leaves store_ as it is. A test can so put a refusing
  // wrapper under the bus while recorded() still reads the real log.
  void use_store(events::store::EventStorePtr store) {
    bus_ = std::make_shared<events::EventBus>(std::move(store));
    auto policy = std::make_shared<const policy::PolicyEngine>(config::PolicyConfig{
        .enabled = true, .allow = {"ls *"}, .deny = {}, .require_approval = {}});
    auto rules = std::make_shared<const OrchestratorRules>(
        OrchestratorRules::make(config::FileWriteContract{}, policy, dir_));
    orchestrator_ = std::make_shared<Orchestrator>(rules, bus_);
  }

  // Judges `command` on the stream "run" while the channel (if any) answers.
  Decision judge(std::string command, std::optional<ScriptedAnswer> script,
                 std::chrono::milliseconds timeout = 300ms,
                 std::optional<std::string> channel = "ops") {
    std::optional<ScriptedChannel> scripted;
    // The scripted channel goes by "ops", the same name judge() asks by default. With no script
    // nobody listens, and the request is left to its deadline.
    if (script) scripted.emplace(bus_, "ops", *script);
    util::OneShot stop;
    std::optional<util::JoinHandle> serving;
    // Runs on the same runtime that block_on drives below, so the channel can answer while
    // evaluate waits.
    if (scripted) serving = util::spawn(runtime_.executor(), scripted->serve(stop));
    auto decision = runtime_.block_on(
        orchestrator_->evaluate(ExecuteShellCommand{std::move(command), std::nullopt}, std::nullopt,
                                std::move(channel), timeout, "run", correlation_));
    // The serving task uses scripted and stop, both locals of this function, so it has to be
    // stopped and joined before they go out of scope.
    stop.set();
    if (serving) runtime_.block_on(serving->join());
    return decision;
  }

  // "<kind_tag> <source>" of the run stream's events, plus the decisive field.
  std::vector<std::string> recorded() {
    auto events = runtime_.block_on(store_->read_stream("run", 1));
    EXPECT_TRUE(events);
    std::vector<std::string> out;
    // A failed read is reported by the expectation above and then counts as an empty stream.
    for (const auto& e : events.value_or(std::vector<Event>{})) {
      EXPECT_EQ(e.correlation_id, correlation_);
      std::string line = std::string(e.kind.kind_tag()) + " " + e.source;
      if (const auto* d = e.kind.get_if<events::ApprovalDenied>())
        line += " " + d->reason.value_or("");
      // An event has one kind, so at most one of these fields is added; a grant gives, for
      // example, "approval_granted approval_channel scripted:ops".
      if (const auto* g = e.kind.get_if<events::ApprovalGranted>()) line += " " + g->decided_by;
      if (const auto* r = e.kind.get_if<events::ApprovalRequested>()) line += " " + r->channel;
      if (const auto* v = e.kind.get_if<events::IntentionEvaluated>()) line += " " + v->verdict;
      out.push_back(line);
    }
    return out;
  }

  util::CurrentThreadRuntime runtime_;
  fs::path dir_;
  events::store::EventStorePtr store_;
  events::EventBusPtr bus_;
  std::shared_ptr<Orchestrator> orchestrator_;
  // Made once per fixture object, so it stays the same when a test runs TearDown and SetUp again
  // by hand.
  util::Uuid correlation_ = util::Uuid::new_v4();
};

using Strings = std::vector<std::string>;
// The evaluation row for "deploy" as recorded() spells it: tag, source, then the verdict with its
// reason.
const std::string kAsked =
    "intention_evaluated orchestrator requires_approval: Shell command requires approval: deploy";

// Neither call adds an approval_requested row, so each leaves exactly two events. The fixture's
// deny list is empty, which means the block on "rm -rf /" does not come from the configured rules.
TEST_F(ApprovalExchange, AllowedAndDeniedCallsNeedNoAnswer) {
  EXPECT_EQ(judge("ls -la", std::nullopt).kind, Decision::Kind::Proceed);
  const auto denied = judge("rm -rf /", std::nullopt);
  EXPECT_EQ(denied.kind, Decision::Kind::Denied);
  EXPECT_TRUE(denied.is_error());
  EXPECT_EQ(denied.observation(),
            "[denied by policy] Blocked: Recursive deletion of root filesystem");
  EXPECT_EQ(recorded(),
            (Strings{"intention_emitted orchestrator", "intention_evaluated orchestrator approved",
                     "intention_emitted orchestrator",
                     "intention_evaluated orchestrator denied: Blocked: Recursive "
                     "deletion of root filesystem"}));
}

// The 300 s limit keeps the deadline out of the result: the grant has to arrive through the bus
// for the test to end quickly.
TEST_F(ApprovalExchange, TheRightAnswerDecides) {
  EXPECT_EQ(judge("deploy", ScriptedAnswer::grant, 300s).kind, Decision::Kind::Proceed);
  EXPECT_EQ(recorded(), (Strings{"intention_emitted orchestrator", kAsked,
                                 "approval_requested orchestrator ops",
                                 "approval_granted approval_channel scripted:ops"}));
}

TEST_F(ApprovalExchange, ADenialRejectsWithoutATimeout) {
  const auto rejected = judge("deploy", ScriptedAnswer::deny, 300s);
  EXPECT_EQ(rejected.kind, Decision::Kind::Rejected);
  EXPECT_EQ(rejected.observation(), "[rejected by human]");
  // The denial comes from approval_channel with the reason "scripted"; a timeout would be written
  // by the orchestrator itself.
  EXPECT_EQ(recorded().back(), "approval_denied approval_channel scripted");
}

// A grant with the wrong stream, source or id must leave the request open, so the orchestrator
// writes its own timeout denial after 200 ms. The last call shows that plain silence ends the same
// way.
TEST_F(ApprovalExchange, WrongAnswersAreIgnoredUntilTheDeadline) {
  for (auto script : {ScriptedAnswer::grant_other_stream, ScriptedAnswer::grant_other_source,
                      ScriptedAnswer::grant_other_id}) {
    EXPECT_EQ(judge("deploy", script, 200ms).kind, Decision::Kind::Rejected);
    EXPECT_EQ(recorded().back(), "approval_denied orchestrator timeout");
  }
  EXPECT_EQ(judge("deploy", std::nullopt, 50ms).kind, Decision::Kind::Rejected);
  EXPECT_EQ(recorded().back(), "approval_denied orchestrator timeout");
}

TEST_F(ApprovalExchange, WithoutAChannelTheCallIsRefusedAtOnce) {
  const auto refused = judge("deploy", std::nullopt, 300s, std::nullopt);
  EXPECT_EQ(refused.kind, Decision::Kind::NoApprovalChannel);
  EXPECT_EQ(refused.observation(), "[requires approval but no approval handler configured]");
  EXPECT_EQ(recorded(), (Strings{"intention_emitted orchestrator", kAsked,
                                 "approval_requested orchestrator <none>",
                                 "approval_denied orchestrator no_approval_channel"}));
}

TEST_F(ApprovalExchange, AGrantBehindAFloodOfTheRunsEventsIsNotLost) {
  EXPECT_EQ(judge("deploy", ScriptedAnswer::flood_grant, 300s).kind, Decision::Kind::Proceed);
}

TEST_F(ApprovalExchange, AnAnswerOnlyInTheLogCountsAtTheDeadline) {
  // Another process answered: the row is stored, this bus never delivers it.
  auto requests =
      bus_->subscribe_where([](const Event& e) { return e.kind.is<events::ApprovalRequested>(); });
  // The coroutine reaches its captures through the lambda object, so the lambda is kept as a named
  // local and the task is joined before the test ends. The subscription above is made before
  // judge() runs, so the request cannot slip by.
  auto answer_in_log = [&]() -> asio::awaitable<void> {
    auto next = co_await requests.recv();
    if (!next) co_return;
    auto grant =
        approval::approval_answer(**next, approval::ApprovalAnswer::Granted, "terminal:ops");
    (void)co_await store_->append(grant);
  };
  auto task = util::spawn(runtime_.executor(), answer_in_log());
  // Nothing arrives on the bus during the 100 ms, so Proceed can only come from looking in the log
  // once the time is up.
  EXPECT_EQ(judge("deploy", std::nullopt, 100ms).kind, Decision::Kind::Proceed);
  runtime_.block_on(task.join());
  EXPECT_EQ(recorded().back(), "approval_granted approval_channel terminal:ops");
}

// Every write of the exchange is recorded or its loss said: refused as busy
// it is tried again until the log takes it; lost for good, the call fails
// with the store's error, never as a person's rejection, and runs nothing.
TEST_F(ApprovalExchange, EachWriteOfTheExchangeWaitsForTheLockOrItsLossFailsTheCall) {
  using events::store::StoreError;
  using events::store::testing::RefusingLog;
  const StoreError refused = StoreError::connection("disk I/O error");
  struct Case {
    const char* name;
    // Names the event type whose writes fail, in the type's spelling and not in the snake_case tag
    // that recorded() prints.
    const char* kind;
    StoreError error;
    // How many writes of that kind are refused before the log takes one; kForever never lets one
    // through.
    int times;
    std::optional<ScriptedAnswer> script;
    std::optional<std::string> channel;
    Decision::Kind decided;
    std::string last;  // the last row recorded on the run stream
  };
  // The last row shows where the exchange stopped. If the request itself is lost, the stream ends
  // at the evaluation, kAsked; if only the timeout denial is lost, the request is still the last
  // row.
  const std::vector<Case> cases{
      {"a busy request", "ApprovalRequested", RefusingLog::busy(), 3, ScriptedAnswer::grant, "ops",
       Decision::Kind::Proceed, "approval_granted approval_channel scripted:ops"},
      {"a busy timeout denial", "ApprovalDenied", RefusingLog::busy(), 3, std::nullopt, "ops",
       Decision::Kind::Rejected, "approval_denied orchestrator timeout"},
      {"a busy request without a channel", "ApprovalRequested", RefusingLog::busy(), 3,
       std::nullopt, std::nullopt, Decision::Kind::NoApprovalChannel,
       "approval_denied orchestrator no_approval_channel"},
      {"a request refused", "ApprovalRequested", refused, RefusingLog::kForever,
       ScriptedAnswer::grant, "ops", Decision::Kind::Unrecorded, kAsked},
      {"a timeout denial refused", "ApprovalDenied", refused, RefusingLog::kForever, std::nullopt,
       "ops", Decision::Kind::Unrecorded, "approval_requested orchestrator ops"},
      {"a request without a channel refused", "ApprovalRequested", refused, RefusingLog::kForever,
       std::nullopt, std::nullopt, Decision::Kind::Unrecorded, kAsked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case an empty log. Tearing down first keeps the calls balanced with the SetUp and
    // TearDown that the framework makes around the test.
    TearDown();
    SetUp();
    auto log =
        std::make_shared<RefusingLog>(store_, std::set<std::string>{c.kind}, c.error, c.times);
    use_store(log);
    ::testing::internal::CaptureStderr();
    const auto decision = judge("deploy", c.script, 100ms, c.channel);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(decision.kind, c.decided);
    EXPECT_EQ(recorded().back(), c.last);
    if (c.decided != Decision::Kind::Unrecorded) {
      // Three refusals and the write that succeeds make four tries. A retry that works in the end
      // must leave nothing on stderr.
      EXPECT_EQ(log->tries(c.kind), c.times + 1);
      EXPECT_EQ(said, "");
      continue;
    }
    EXPECT_TRUE(decision.is_error());
    EXPECT_EQ(decision.observation(), "disk I/O error");
    // The whole captured text is compared, so the loss has to be reported exactly once and with
    // nothing else beside it.
    EXPECT_EQ(said, "kavo: could not record " + std::string(c.kind) +
                        " on stream 'run': disk I/O error; the run is not recorded as a success\n");
  }
}

}  // namespace
}  // namespace kavo::esaa
