#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "approval/scripted_channel.hpp"
#include "esaa/orchestrator.hpp"
#include "events/store/factory.hpp"
#include "util/async/runtime.hpp"

namespace kavo::esaa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::tools::ExecuteShellCommand;
using events::Event;
using testing::ScriptedAnswer;
using testing::ScriptedChannel;

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "kavo-exchange-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Forwards to a real store but refuses to append approval requests.
class RefusingRequests : public events::store::EventStore {
 public:
  explicit RefusingRequests(events::store::EventStorePtr inner) : inner_(std::move(inner)) {}
  events::store::StoreTask<std::uint64_t> append(Event& event) override {
    if (event.kind.is<events::ApprovalRequested>()) {
      co_return std::unexpected(events::store::StoreError::connection("disk I/O error"));
    }
    co_return co_await inner_->append(event);
  }
  events::store::StoreTask<std::vector<Event>> read_stream(std::string s,
                                                           std::uint64_t f) override {
    return inner_->read_stream(std::move(s), f);
  }
  events::store::StoreTask<std::vector<Event>> read_all(std::uint64_t f, std::uint64_t l) override {
    return inner_->read_all(f, l);
  }
  events::store::StoreTask<std::vector<std::pair<std::uint64_t, Event>>> read_all_with_global_seq(
      std::uint64_t f, std::uint64_t l) override {
    return inner_->read_all_with_global_seq(f, l);
  }
  events::store::StoreTask<std::uint64_t> max_global_seq() override {
    return inner_->max_global_seq();
  }
  events::store::StoreTask<std::uint64_t> last_sequence(std::string s) override {
    return inner_->last_sequence(std::move(s));
  }
  events::store::StoreTask<std::uint64_t> count(std::string s,
                                                std::optional<std::string> k) override {
    return inner_->count(std::move(s), std::move(k));
  }
  events::store::StoreTask<std::uint64_t> verify_chain(std::string s) override {
    return inner_->verify_chain(std::move(s));
  }
  events::store::StoreTask<std::vector<std::pair<std::string, std::uint64_t>>> list_streams()
      override {
    return inner_->list_streams();
  }
  events::store::StoreTask<std::vector<std::string>> list_stream_heads() override {
    return inner_->list_stream_heads();
  }
  events::store::StoreTask<std::vector<Event>> find_unanswered(std::string a,
                                                               std::string b) override {
    return inner_->find_unanswered(std::move(a), std::move(b));
  }
  events::store::StoreTask<void> checkpoint() override { return inner_->checkpoint(); }

 private:
  events::store::EventStorePtr inner_;
};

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
    orchestrator_.reset();
    bus_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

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
    if (script) scripted.emplace(bus_, "ops", *script);
    util::OneShot stop;
    std::optional<util::JoinHandle> serving;
    if (scripted) serving = util::spawn(runtime_.executor(), scripted->serve(stop));
    auto decision = runtime_.block_on(
        orchestrator_->evaluate(ExecuteShellCommand{std::move(command), std::nullopt}, std::nullopt,
                                std::move(channel), timeout, "run", correlation_));
    stop.set();
    if (serving) runtime_.block_on(serving->join());
    return decision;
  }

  // "<kind_tag> <source>" of the run stream's events, plus the decisive field.
  std::vector<std::string> recorded() {
    auto events = runtime_.block_on(store_->read_stream("run", 1));
    EXPECT_TRUE(events);
    std::vector<std::string> out;
    for (const auto& e : events.value_or(std::vector<Event>{})) {
      EXPECT_EQ(e.correlation_id, correlation_);
      std::string line = std::string(e.kind.kind_tag()) + " " + e.source;
      if (const auto* d = e.kind.get_if<events::ApprovalDenied>())
        line += " " + d->reason.value_or("");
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
  util::Uuid correlation_ = util::Uuid::new_v4();
};

using Strings = std::vector<std::string>;
const std::string kAsked =
    "intention_evaluated orchestrator requires_approval: Shell command requires approval: deploy";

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
  EXPECT_EQ(recorded().back(), "approval_denied approval_channel scripted");
}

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
  auto answer_in_log = [&]() -> asio::awaitable<void> {
    auto next = co_await requests.recv();
    if (!next) co_return;
    auto grant =
        approval::approval_answer(**next, approval::ApprovalAnswer::Granted, "terminal:ops");
    (void)co_await store_->append(grant);
  };
  auto task = util::spawn(runtime_.executor(), answer_in_log());
  EXPECT_EQ(judge("deploy", std::nullopt, 100ms).kind, Decision::Kind::Proceed);
  runtime_.block_on(task.join());
  EXPECT_EQ(recorded().back(), "approval_granted approval_channel terminal:ops");
}

TEST_F(ApprovalExchange, AFailedRequestRejectsAtOnceWithoutATimeout) {
  use_store(std::make_shared<RefusingRequests>(store_));
  EXPECT_EQ(judge("deploy", ScriptedAnswer::grant, 300s).kind, Decision::Kind::Rejected);
  EXPECT_EQ(recorded(), (Strings{"intention_emitted orchestrator", kAsked}));
}

}  // namespace
}  // namespace kavo::esaa
