/*
 * Checks what a replay does with requests found unanswered in the log: expire them with a stored
 * answer, deliver them again, or leave them to a live asker. Tests write requests, answers and
 * owner notes straight to the real store, then run the replay on a bus over a FaultyStore wrapped
 * around that same store. The result is read twice, from the returned outcome and from the log.
 * Approvals and reasoning requests mostly share one table, with separate expectations where they
 * differ. Tables reuse the id "r1", so each combination needs a fresh store first.
 */
#include <gtest/gtest.h>

#include "approval/replay.hpp"
#include "approval/replay_core.hpp"
#include "channel_fixture.hpp"
#include "faulty_store.hpp"
#include "reasoning/replay.hpp"

namespace kavo::approval {
namespace {

using namespace testing;
using events::Event;

enum class Kind { approval, reasoning };
// Loops over this run the same steps for both request kinds.
constexpr Kind kKinds[] = {Kind::approval, Kind::reasoning};
// 300 seconds. Tests place their requests a little to either side of it.
constexpr auto kTimeout = std::chrono::milliseconds(300000);

const char* name_of(Kind kind) {
  return kind == Kind::approval ? "approval" : "reasoning";
}

// Takes the age off in whole seconds and a rest in nanoseconds, borrowing a second when the rest
// goes below zero. With an age of 1500 ms and a current nanos of 200,000,000, the seconds drop by
// 1, the rest becomes -300,000,000, and the borrow gives one second less and nanos 700,000,000.
util::UtcTime ago(std::chrono::milliseconds age) {
  util::UtcTime t = util::now();
  const auto ms = age.count();
  t.seconds -= ms / 1000;
  // Computed in signed 64 bits, since the unsigned nanos field would wrap instead of going
  // negative.
  const std::int64_t nanos = static_cast<std::int64_t>(t.nanos) - (ms % 1000) * 1'000'000;
  if (nanos < 0) {
    t.seconds -= 1;
    t.nanos = static_cast<std::uint32_t>(nanos + 1'000'000'000);
  } else {
    t.nanos = static_cast<std::uint32_t>(nanos);
  }
  return t;
}

// Names the channel "terminal", the one SetUp registers on the bus, so a young request counts as
// having its channel running here.
Event request(Kind kind, std::string id, std::chrono::milliseconds age, bool correlated = true) {
  Event event = kind == Kind::approval ? approval_request(std::move(id), "terminal")
                                       : reasoning_request(std::move(id), "terminal");
  // The creation time is overwritten, because the replay judges age by the event's own timestamp.
  event.timestamp = ago(age);
  if (!correlated) event.correlation_id.reset();
  return event;
}

// An answer to `id` for the payload stream "pipeline-p-1", recorded on
// `recorded_on`, from `source`.
Event answer(Kind kind, std::string id, std::string recorded_on, std::string source) {
  // The one who answers is "x", never "orchestrator", and approvals are granted rather than
  // denied. That keeps these events out of stored_answers().
  events::EventKind payload = kind == Kind::approval
                                  ? events::EventKind(events::ApprovalGranted{
                                        std::move(id), "pipeline-p-1", "x", std::nullopt})
                                  : events::EventKind(events::ReasoningAnswered{
                                        std::move(id), "pipeline-p-1", "a", "x", false});
  return Event::create(std::move(recorded_on), std::move(payload), std::move(source));
}

// Puts a FaultyStore between the bus and the real store, while the inherited store_ still reaches
// the real one directly.
class ReplayTest : public ChannelFixture {
 protected:
  void SetUp() override {
    // Must come first: it opens the store that the lines below wrap. The bus it makes is replaced
    // by one over the faulty store.
    ChannelFixture::SetUp();
    faulty_ = std::make_shared<FaultyStore>(store_);
    bus_ = std::make_shared<events::EventBus>(faulty_);
    // The requests' channel runs in this process, as the command's would.
    terminal_ = bus_->answer_as("terminal");
  }

  // DecideOnly ignores the kind and runs the approvals pass, so callers pair it with
  // Kind::approval.
  std::expected<ReplayOutcome, std::string> replay(Kind kind, ReplayPass pass = ReplayPass::Full) {
    if (pass == ReplayPass::DecideOnly) return run(deny_unawaited_approvals(bus_, kTimeout));
    return run(kind == Kind::approval ? replay_pending_approvals(bus_, kTimeout)
                                      : reasoning::replay_pending_reasoning(bus_, kTimeout));
  }

  // The answers the replay stored, by id.
  std::map<std::string, Event> stored_answers() {
    // emplace keeps the first answer for an id, so a second one for the same id would not show in
    // the size of the map.
    std::map<std::string, Event> out;
    for (auto& event : log()) {
      if (const auto* denied = event.kind.get_if<events::ApprovalDenied>()) {
        out.emplace(denied->approval_id, event);
      } else if (const auto* answered = event.kind.get_if<events::ReasoningAnswered>()) {
        // Answers written by the tests come from "x" and are left out here.
        if (answered->answered_by == "orchestrator") out.emplace(answered->request_id, event);
      }
    }
    return out;
  }

  // Gives the next table row an empty database in a new folder, with the fault switches off again
  // and the terminal registered anew. GoogleTest still makes its own SetUp and TearDown calls
  // around the whole test.
  void fresh_store() {
    TearDown();
    SetUp();
  }

  std::shared_ptr<FaultyStore> faulty_;
  // Keeps "terminal" registered on the bus as long as it is held; a test resets it to act as a
  // process without that channel.
  std::shared_ptr<void> terminal_;
};

using Ids = std::vector<std::string>;

// The rows use requests past the timeout, so one that counts as pending ends up in expired and one
// that counts as answered ends up in no list.
TEST_F(ReplayTest, WhichRequestsArePending) {
  struct Case {
    const char* what;
    std::function<void(ReplayTest&, Kind)> setup;
    Ids approval_expired;
    Ids reasoning_expired;
  };
  const auto old = kTimeout + 1s;
  const Case cases[] = {
      {"answered on another stream",
       [&](ReplayTest& t, Kind k) {
         // The answer comes from the source that belongs to the kind, so it counts although it was
         // recorded on the stream "elsewhere".
         t.store(request(k, "r1", old));
         t.store(answer(k, "r1", "elsewhere",
                        k == Kind::approval ? "approval_channel" : "reasoning_channel"));
       },
       {},
       {}},
      {"only a forged answer",
       [&](ReplayTest& t, Kind k) {
         t.store(request(k, "r1", old));
         // An approval answer from a wrong source is ignored and the request expires. For
         // reasoning the source does not decide, so the same answer settles it.
         t.store(answer(k, "r1", "pipeline-p-1", "intruder"));
       },
       {"r1"},
       {}},
      {"an answer naming another payload stream",
       [&](ReplayTest& t, Kind k) {
         t.store(request(k, "r1", old));
         Event other = answer(k, "r1", "pipeline-p-1", "approval_channel");
         // Just the approval's payload is changed. For reasoning get_if returns null, the answer
         // still names "pipeline-p-1", and the request counts as answered.
         if (auto* granted = std::get_if<events::ApprovalGranted>(&other.kind.payload())) {
           granted->stream_id = "pipeline-p-2";
         }
         t.store(other);
       },
       {"r1"},
       {}},
      {"the later of two requests with one id counts",
       [&](ReplayTest& t, Kind k) {
         // The order matters: were the first, one-second-old request the one that counts, "r1"
         // would be redelivered instead of expired.
         t.store(request(k, "r1", 1s));
         t.store(request(k, "r1", old));
       },
       {"r1"},
       {"r1"}},
  };
  for (const auto& c : cases) {
    for (Kind kind : kKinds) {
      fresh_store();
      c.setup(*this, kind);
      auto outcome = replay(kind);
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_EQ(outcome->expired, kind == Kind::approval ? c.approval_expired : c.reasoning_expired)
          << c.what << " / " << name_of(kind);
      EXPECT_TRUE(outcome->redelivered.empty()) << c.what;
    }
  }
}

// Old requests are answered as expired on their payload stream; young ones
// reach the running channels again, as the very event stored.
TEST_F(ReplayTest, OldOnesExpireAndYoungOnesAreRedelivered) {
  for (Kind kind : kKinds) {
    fresh_store();
    // Five seconds short of the timeout, 295 in all, so a slow run does not push the request over
    // the edge.
    const Event young = request(kind, "young", kTimeout - 5s);
    const Event old = request(kind, "old", kTimeout + 5s);
    const Event uncorrelated = request(kind, "bare", kTimeout + 5s, false);
    store(young);
    store(old);
    store(uncorrelated);
    // Must come before the replay, or the redelivered event would be published with nobody
    // listening.
    auto seen = bus_->subscribe();
    auto outcome = replay(kind);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // The outcome lists ids in the order the requests were stored.
    EXPECT_EQ(outcome->expired, (Ids{"old", "bare"})) << name_of(kind);
    EXPECT_EQ(outcome->redelivered, Ids{"young"});
    EXPECT_TRUE(outcome->live.empty());
    bool redelivered = false;
    while (auto next = seen.try_recv()) {
      // The id alone is not enough: the timestamp must match too, which shows that the event was
      // not stamped again on its way out.
      if ((*next)->id == young.id) redelivered = (*next)->timestamp == young.timestamp;
    }
    EXPECT_TRUE(redelivered) << name_of(kind);

    auto answers = stored_answers();
    // One answer each for "old" and "bare"; the young request gets none.
    ASSERT_EQ(answers.size(), 2u);
    const Event& denial = answers.at("old");
    EXPECT_EQ(denial.stream_id, "pipeline-p-1");
    EXPECT_EQ(denial.source, "orchestrator");
    EXPECT_EQ(denial.correlation_id, old.correlation_id);
    if (kind == Kind::approval) {
      EXPECT_EQ(denial.kind, events::EventKind(events::ApprovalDenied{
                                 "old", "pipeline-p-1", "orchestrator", "restart_timeout"}));
      // The kinds differ here: a denial of an uncorrelated approval stays without a correlation
      // id, while a reasoning answer carries one.
      EXPECT_EQ(answers.at("bare").correlation_id, std::nullopt);
    } else {
      EXPECT_EQ(denial.kind, events::EventKind(events::ReasoningAnswered{
                                 "old", "pipeline-p-1", "restart_timeout", "orchestrator", true}));
      EXPECT_TRUE(answers.at("bare").correlation_id.has_value());
    }
    // A second replay finds nothing left to do: the young request is asked
    // already, by this process, which noted itself its asker.
    auto again = replay(kind);
    // The answers stored by the first replay settle "old" and "bare", so neither is pending any
    // more.
    EXPECT_TRUE(again->expired.empty());
    EXPECT_TRUE(again->redelivered.empty());
    EXPECT_EQ(again->live, Ids{"young"});
  }
}

// A young request whose asker cannot be told is asked again only where a
// channel of its name runs, and by the process that notes itself its asker:
// a later start finds that process alive and leaves the request to it.
TEST_F(ReplayTest, AYoungRequestIsAskedAgainWhereItsChannelRunsAndNotedThere) {
  const auto me = *events::store::current_request_owner();
  // Stored without an owner note, so nothing tells who asked.
  store(request(Kind::approval, "r1", 1s));
  // From here on no channel named "terminal" runs in this process.
  terminal_.reset();
  auto elsewhere = replay(Kind::approval);
  ASSERT_TRUE(elsewhere.has_value());
  // The request is reported as live, not dropped, and the check below shows that no owner was
  // noted for it.
  EXPECT_EQ(elsewhere->live, Ids{"r1"});
  EXPECT_TRUE(elsewhere->redelivered.empty());
  EXPECT_TRUE(run(store_->request_owners({"r1"}))->empty());

  terminal_ = bus_->answer_as("terminal");
  auto here = replay(Kind::approval);
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(here->redelivered, Ids{"r1"});
  // The note must equal this process's identity, since that is what makes a later replay leave the
  // request alone.
  EXPECT_EQ(run(store_->request_owners({"r1"}))->at("r1"), me);
}

// The request at 700 s and 500 ns is exactly 300 s old and expires; one nanosecond later it is
// just short of that and does not. The far values guard the arithmetic: 9,000,000,000,000 s in
// nanoseconds is 9e21, beyond a signed 64-bit integer, yet the far past must be expired and the
// far future not.
TEST(ReplayAge, ExactlyTheTimeoutIsExpired) {
  const util::UtcTime now{1000, 500};
  EXPECT_TRUE(is_expired({700, 500}, now, 300s));
  EXPECT_FALSE(is_expired({700, 501}, now, 300s));
  EXPECT_TRUE(is_expired({-9'000'000'000'000, 0}, now, 300s));
  EXPECT_FALSE(is_expired({9'000'000'000'000, 0}, now, 300s));
}

// A request at row 1024 and one at 1025: both pages are read.
TEST_F(ReplayTest, RequestsOnBothSidesOfAPageBoundary) {
  for (Kind kind : kKinds) {
    fresh_store();
    // Takes row 1 and serves as the pattern for the filler rows. It answers "x", an id nobody
    // asked for.
    store(answer(kind, "x", "s", "approval_channel"));
    // 1 + 1022 rows fill the log up to row 1023, so the two requests land on rows 1024 and 1025.
    exec_copies_of_first_row(1022);
    store(request(kind, "r1024", kTimeout + 1s));
    store(request(kind, "r1025", kTimeout + 1s));
    auto outcome = replay(kind);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->expired, (Ids{"r1024", "r1025"})) << name_of(kind);
  }
}

TEST_F(ReplayTest, AFailedAnswerAndAFailedRead) {
  for (Kind kind : kKinds) {
    fresh_store();
    store(request(kind, "r1", kTimeout + 1s));
    faulty_->fail_answers = true;
    auto outcome = replay(kind);
    ASSERT_TRUE(outcome.has_value());
    // An approval whose denial could not be stored is not reported as expired, while a reasoning
    // request is listed even so.
    EXPECT_EQ(outcome->expired, kind == Kind::approval ? Ids{} : Ids{"r1"}) << name_of(kind);
    faulty_->fail_answers = false;
    faulty_->fail_reads = true;
    // Counted through the real store, which fail_reads does not touch.
    const auto before = log().size();
    auto failed = replay(kind);
    // A failed read fails the whole replay, and the size check below shows that no answer was
    // written before it gave up.
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), std::string(kind == Kind::approval ? "approval" : "reasoning") +
                                  " replay: tail: connection error: database disk image is "
                                  "malformed");
    EXPECT_EQ(log().size(), before);
  }
}

// A request whose asking process still runs is left to it, and so is one of
// another pid namespace while its asker renews its note; one whose asker is
// gone (this boot and namespace, process ended; or another namespace's asker
// that stopped renewing) is expired whatever its age; with another boot's
// owner, or none, its age decides. The pass a channel makes before it sends
// what was left to it decides the same, and asks nothing again.
TEST_F(ReplayTest, TheAskersFateDecidesBeforeTheAge) {
  // The rows vary one part of this identity at a time, so a row fails for the reason it names.
  const auto me = *events::store::current_request_owner();
  enum class Fate { live, expired_gone, by_age };
  struct Case {
    const char* what;
    std::optional<events::store::RequestOwner> owner;
    Fate fate;
    std::int64_t silent_for = 0;  // seconds since the owner last renewed
  };
  // 999999999 is above the highest pid Linux can give out, 4194304, so no such process exists. The
  // reused pid is the test's own with start_ticks one higher: the process is alive but is not the
  // one that asked.
  const Case cases[] = {
      {"alive", me, Fate::live},
      {"exited", events::store::RequestOwner{me.boot_id, 999999999, 1, me.pid_ns},
       Fate::expired_gone},
      {"pid reused", events::store::RequestOwner{me.boot_id, me.pid, me.start_ticks + 1, me.pid_ns},
       Fate::expired_gone},
      // A container's process, whose pid means nothing here: only its renewals tell.
      {"other namespace, renewing",
       events::store::RequestOwner{me.boot_id, 999999999, 1, "pid:[1]"}, Fate::live},
      {"other namespace, silent", events::store::RequestOwner{me.boot_id, 999999999, 1, "pid:[1]"},
       Fate::expired_gone, 3600},
      {"other boot", events::store::RequestOwner{"another-boot", me.pid, me.start_ticks, me.pid_ns},
       Fate::by_age},
      {"no row", std::nullopt, Fate::by_age},
  };
  // Expects a denial or a reasoning answer, the kinds stored_answers() returns; for another kind
  // the last line would follow a null pointer.
  auto reason_of = [](const Event& answer) -> std::string {
    if (const auto* denied = answer.kind.get_if<events::ApprovalDenied>()) {
      return denied->reason.value_or("");
    }
    return answer.kind.get_if<events::ReasoningAnswered>()->answer;
  };
  // Reasoning has no DecideOnly entry, because replay() would run the approvals pass for it.
  const std::pair<Kind, ReplayPass> passes[] = {{Kind::approval, ReplayPass::Full},
                                                {Kind::reasoning, ReplayPass::Full},
                                                {Kind::approval, ReplayPass::DecideOnly}};
  for (const auto& [kind, pass] : passes) {
    for (const auto& c : cases) {
      for (bool old : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + " / " + name_of(kind) + (old ? " / old" : " / young") +
                     (pass == ReplayPass::Full ? "" : " / decide only"));
        fresh_store();
        store(request(kind, "r1", old ? kTimeout + 1s : 1s));
        if (c.owner) ASSERT_TRUE(run(store_->record_request_owner("r1", *c.owner)).has_value());
        // A note just recorded counts as renewed, so silence is made by moving its time back 3600
        // s in the database. The statement has no WHERE, as the fresh store holds a single note.
        if (c.silent_for > 0) {
          auto db = util::sqlite::Connection::open(dir_ / "events.db");
          ASSERT_TRUE(db.has_value());
          const std::string sql =
              "UPDATE request_owners SET renewed_at = renewed_at - " + std::to_string(c.silent_for);
          ASSERT_TRUE(db->execute_batch(sql.c_str()).has_value());
        }
        auto outcome = replay(kind, pass);
        ASSERT_TRUE(outcome.has_value());
        const bool live = c.fate == Fate::live;
        // An asker that is gone expires the request at either age; by_age needs the old one.
        const bool expired = c.fate == Fate::expired_gone || (c.fate == Fate::by_age && old);
        // A young request without a known asker is asked again by the full pass. Under DecideOnly
        // it appears in none of the three lists.
        const bool asked_again = !live && !expired && pass == ReplayPass::Full;
        EXPECT_EQ(outcome->live, live ? Ids{"r1"} : Ids{});
        EXPECT_EQ(outcome->expired, expired ? Ids{"r1"} : Ids{});
        EXPECT_EQ(outcome->redelivered, asked_again ? Ids{"r1"} : Ids{});
        auto answers = stored_answers();
        // Requests that are live or asked again must leave no answer in the log.
        ASSERT_EQ(answers.size(), expired ? 1u : 0u);
        if (expired) {
          // The asker's end is named as the reason even for an old request, where the timeout
          // would apply as well.
          EXPECT_EQ(reason_of(answers.at("r1")),
                    c.fate == Fate::expired_gone ? "requester_process_ended" : "restart_timeout");
        }
      }
    }
  }
}

}  // namespace
}  // namespace kavo::approval
