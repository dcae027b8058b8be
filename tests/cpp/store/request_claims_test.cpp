#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "events/store/request_owner.hpp"
#include "store_fixture.hpp"
#include "util/id/uuid.hpp"
#include "util/time/time.hpp"

namespace kavo::events::store::testing {
namespace {

// Who holds an existing claim.
enum class Holder { Me, LiveOther, Dead, OtherBoot, OtherNamespace, SilentOtherNamespace };

RequestOwner owner_of(Holder holder) {
  const RequestOwner me = current_request_owner().value();
  switch (holder) {
    case Holder::Me:
      return me;
    case Holder::LiveOther: {
      // Process 1 runs as long as this one does.
      std::ifstream in("/proc/1/stat");
      std::stringstream text;
      text << in.rdbuf();
      return RequestOwner{me.boot_id, 1, parse_proc_stat(text.str()).value().start_ticks, ""};
    }
    case Holder::Dead:
      return RequestOwner{me.boot_id, me.pid, me.start_ticks + 1, ""};  // the pid since reused
    case Holder::OtherBoot:
      return RequestOwner{"another-boot", me.pid, me.start_ticks, ""};
    case Holder::OtherNamespace:
    case Holder::SilentOtherNamespace:
      // Its pid means another process here: this one cannot tell it is gone.
      return RequestOwner{me.boot_id, me.pid, me.start_ticks + 1, "pid:[1]"};
  }
  return me;
}

struct Existing {
  const char* request;
  const char* stream;
  Holder holder;
  bool completed;
};

class RequestClaimsTest : public StoreFixture {
 protected:
  void claim_row(const Existing& row) {
    const RequestOwner owner = owner_of(row.holder);
    // Every holder renewed just now, but the silent one, which stopped an hour ago.
    const std::int64_t renewed =
        util::now().seconds - (row.holder == Holder::SilentOtherNamespace ? 3600 : 0);
    exec(
        "INSERT INTO request_claims (request_id, stream_id, boot_id, pid, start_ticks, "
        "completed, pid_ns, renewed_at) VALUES ('" +
        std::string(row.request) + "', '" + row.stream + "', '" + owner.boot_id + "', " +
        std::to_string(owner.pid) + ", " + std::to_string(owner.start_ticks) + ", " +
        (row.completed ? "1" : "0") + ", '" + owner.pid_ns + "', " + std::to_string(renewed) + ")");
  }

  std::string rows_of(const std::string& stream) {
    return query_text("SELECT COUNT(*) FROM events WHERE stream_id = '" + stream + "'");
  }
};

// What one append answers, given the claims already in the store.
TEST_F(RequestClaimsTest, TheClaimDecidesWhetherTheEventIsAppended) {
  struct Case {
    const char* name;
    std::vector<Existing> existing;
    ClaimStep step;
    ClaimOutcome outcome;
  };
  const auto Start = ClaimStep::Start;
  const auto Finish = ClaimStep::Finish;
  const auto Record = ClaimStep::Record;
  const std::vector<Case> cases = {
      {"free request, idle stream", {}, Start, ClaimOutcome::Claimed},
      {"request run and completed", {{"r", "s", Holder::Me, true}}, Start, ClaimOutcome::Taken},
      {"request under way elsewhere",
       {{"r", "s", Holder::LiveOther, false}},
       Start,
       ClaimOutcome::Taken},
      {"stream held by a live run of another process",
       {{"q", "s", Holder::LiveOther, false}},
       Start,
       ClaimOutcome::Busy},
      {"stream held by this process's own run",
       {{"q", "s", Holder::Me, false}},
       Start,
       ClaimOutcome::Busy},
      {"stream left by a dead process",
       {{"q", "s", Holder::Dead, false}},
       Start,
       ClaimOutcome::Claimed},
      {"stream held by a run of another pid namespace",
       {{"q", "s", Holder::OtherNamespace, false}},
       Start,
       ClaimOutcome::Busy},
      {"stream left by a run of another pid namespace that stopped renewing",
       {{"q", "s", Holder::SilentOtherNamespace, false}},
       Start,
       ClaimOutcome::Claimed},
      {"a silent run of another pid namespace, finished by its closing",
       {{"r", "s", Holder::SilentOtherNamespace, false}},
       Finish,
       ClaimOutcome::Claimed},
      {"a renewing run of another pid namespace is its own to finish",
       {{"r", "s", Holder::OtherNamespace, false}},
       Finish,
       ClaimOutcome::Taken},
      {"stream left before a reboot",
       {{"q", "s", Holder::OtherBoot, false}},
       Start,
       ClaimOutcome::Claimed},
      {"another stream held", {{"q", "t", Holder::LiveOther, false}}, Start, ClaimOutcome::Claimed},
      {"own run finishing", {{"r", "s", Holder::Me, false}}, Finish, ClaimOutcome::Claimed},
      {"refused before it started", {}, Finish, ClaimOutcome::Claimed},
      {"finished twice", {{"r", "s", Holder::Me, true}}, Finish, ClaimOutcome::Taken},
      {"another process's run",
       {{"r", "s", Holder::LiveOther, false}},
       Finish,
       ClaimOutcome::Taken},
      {"a dead process's run", {{"r", "s", Holder::Dead, false}}, Finish, ClaimOutcome::Claimed},
      {"refused while another process holds the stream",
       {{"q", "s", Holder::LiveOther, false}},
       Finish,
       ClaimOutcome::Busy},
      {"recorded where no router runs", {}, Record, ClaimOutcome::Claimed},
      {"recorded while another process runs the stream",
       {{"q", "s", Holder::LiveOther, false}},
       Record,
       ClaimOutcome::Claimed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(
        "DELETE FROM request_claims; DELETE FROM events; DELETE FROM stream_heads; DELETE FROM "
        "request_owners;");
    for (const auto& row : c.existing) claim_row(row);
    Event event = make_event("s");
    auto claimed = run(store_->append_claiming(event, "r", c.step));
    ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
    EXPECT_EQ(claimed->outcome, c.outcome);
    const bool appended = c.outcome == ClaimOutcome::Claimed;
    EXPECT_EQ(rows_of("s"), appended ? "1" : "0");
    // A started run's owner note comes with its claim, and only then.
    EXPECT_EQ(query_text("SELECT COUNT(*) FROM request_owners WHERE request_id = 'run:s#r'"),
              appended && c.step == Start ? "1" : "0");
    if (!appended) continue;
    EXPECT_EQ(query_text("SELECT completed FROM request_claims WHERE request_id = 'r'"),
              c.step == Start ? "0" : "1");
    // No claim is left open on the stream but the one just taken; a recorded
    // request leaves the stream's runs alone.
    EXPECT_EQ(query_text("SELECT COUNT(*) FROM request_claims WHERE stream_id = 's' AND "
                         "completed = 0 AND request_id <> 'r'"),
              c.step == Record ? std::to_string(c.existing.size()) : "0");
  }
}

// A live process renews its own open claims and its notes, and nothing of
// anyone else's; a waiting process sees who holds the stream, renewal included.
TEST_F(RequestClaimsTest, ARenewalTouchesOnlyThisProcesssOpenClaimsAndNotes) {
  const RequestOwner me = current_request_owner().value();
  const RequestOwner other = owner_of(Holder::OtherNamespace);
  auto claim = [&](const char* id, const RequestOwner& owner, bool completed) {
    exec(
        "INSERT INTO request_claims (request_id, stream_id, boot_id, pid, start_ticks, "
        "completed, pid_ns, renewed_at, claimed_at) VALUES ('" +
        std::string(id) + "', 's', '" + owner.boot_id + "', " + std::to_string(owner.pid) + ", " +
        std::to_string(owner.start_ticks) + ", " + (completed ? "1" : "0") + ", '" + owner.pid_ns +
        "', 100, 90)");
  };
  claim("mine-open", me, false);
  claim("mine-done", me, true);
  claim("theirs", other, false);
  ASSERT_TRUE(run(store_->record_request_owner("run:s#mine-open", me)).has_value());
  ASSERT_TRUE(run(store_->record_request_owner("run:s#theirs", other)).has_value());
  exec("UPDATE request_owners SET renewed_at = 100");

  ASSERT_TRUE(run(store_->renew_owned(me)).has_value());
  auto renewed = [&](const std::string& sql) { return std::stoll(query_text(sql)); };
  const std::int64_t fresh = util::now().seconds - 5;
  EXPECT_GE(renewed("SELECT renewed_at FROM request_claims WHERE request_id = 'mine-open'"), fresh);
  EXPECT_EQ(renewed("SELECT renewed_at FROM request_claims WHERE request_id = 'mine-done'"), 100);
  EXPECT_EQ(renewed("SELECT renewed_at FROM request_claims WHERE request_id = 'theirs'"), 100);
  EXPECT_GE(renewed("SELECT renewed_at FROM request_owners WHERE request_id = 'run:s#mine-open'"),
            fresh);
  EXPECT_EQ(renewed("SELECT renewed_at FROM request_owners WHERE request_id = 'run:s#theirs'"),
            100);
  EXPECT_EQ(run(store_->request_owners({"run:s#theirs"})).value().at("run:s#theirs").renewed_at,
            100);

  // Seen from this process the stream waits for the other namespace's claim.
  const auto holder = run(store_->stream_claim_holder("s", me)).value();
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->request_id, "theirs");
  EXPECT_EQ(holder->owner, other);
  EXPECT_EQ(holder->owner.renewed_at, 100);
  EXPECT_EQ(holder->claimed_at, 90);
  EXPECT_FALSE(run(store_->stream_claim_holder("t", me)).value().has_value());
}

// Claims and notes of a file made before renewals gain the columns at the
// next open for writing, and count as renewed then: a live owner of another
// namespace gets one whole bound to renew them itself.
TEST_F(RequestClaimsTest, ClaimsAndNotesOfAnOlderFileCountAsRenewedWhenTheColumnArrives) {
  exec(
      "DROP TABLE request_claims; CREATE TABLE request_claims (request_id TEXT PRIMARY KEY, "
      "stream_id TEXT NOT NULL, boot_id TEXT NOT NULL, pid INTEGER NOT NULL, start_ticks INTEGER "
      "NOT NULL, completed INTEGER NOT NULL DEFAULT 0, pid_ns TEXT NOT NULL DEFAULT ''); "
      "DROP TABLE request_owners; CREATE TABLE request_owners (request_id TEXT PRIMARY KEY, "
      "boot_id TEXT NOT NULL, pid INTEGER NOT NULL, start_ticks INTEGER NOT NULL, pid_ns TEXT "
      "NOT NULL DEFAULT ''); "
      "INSERT INTO request_claims VALUES ('open', 's', 'b', 1, 2, 0, 'pid:[1]'); "
      "INSERT INTO request_claims VALUES ('done', 't', 'b', 1, 2, 1, 'pid:[1]'); "
      "INSERT INTO request_owners VALUES ('run:s#open', 'b', 1, 2, 'pid:[1]');");
  // Read-only views of such a file read the notes as never renewed.
  EXPECT_EQ(run(store_->request_owners({"run:s#open"})).value().at("run:s#open").renewed_at, 0);
  auto reopened = open_store(StoreBackend::Sqlite{path_});
  ASSERT_TRUE(reopened.has_value());
  const std::int64_t fresh = util::now().seconds - 5;
  EXPECT_GE(
      std::stoll(query_text("SELECT renewed_at FROM request_claims WHERE request_id = 'open'")),
      fresh);
  EXPECT_EQ(query_text("SELECT renewed_at || '/' || claimed_at FROM request_claims WHERE "
                       "request_id = 'done'"),
            "0/0");
  EXPECT_GE(run((*reopened)->request_owners({"run:s#open"})).value().at("run:s#open").renewed_at,
            fresh);
}

// A run's completion frees its stream for the next request, in any process.
TEST_F(RequestClaimsTest, AFinishedRunFreesItsStream) {
  Event first = make_event("s");
  ASSERT_EQ(run(store_->append_claiming(first, "r1", ClaimStep::Start))->outcome,
            ClaimOutcome::Claimed);
  Event early = make_event("s");
  EXPECT_EQ(run(store_->append_claiming(early, "r2", ClaimStep::Start))->outcome,
            ClaimOutcome::Busy);
  Event done = make_event("s");
  ASSERT_EQ(run(store_->append_claiming(done, "r1", ClaimStep::Finish))->outcome,
            ClaimOutcome::Claimed);
  Event second = make_event("s");
  EXPECT_EQ(run(store_->append_claiming(second, "r2", ClaimStep::Start))->outcome,
            ClaimOutcome::Claimed);
  EXPECT_EQ(run(store_->claimed_requests({"r0", "r1", "r2"})).value(),
            (std::set<std::string>{"r1", "r2"}));
}

// A run is closed through the note its start recorded: the completion, the
// note and the claim go together, and a run another process closed already
// gets no second completion, but still lets its stream go.
TEST_F(RequestClaimsTest, ClosingARunTakesItsNoteAndCompletesItsClaim) {
  const RequestOwner me = current_request_owner().value();
  // Run ids are the requests' event ids.
  const std::string r1 = util::Uuid::new_v4().to_string();
  const std::string r2 = util::Uuid::new_v4().to_string();
  const std::string note = run_owner_key("s", r1);
  Event start = make_event("s");
  ASSERT_EQ(run(store_->append_claiming(start, r1, ClaimStep::Start))->outcome,
            ClaimOutcome::Claimed);
  Event closing = make_event("s");
  ASSERT_EQ(run(store_->append_as_owner(closing, note, me)).value(),
            std::optional<std::uint64_t>(2));
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM request_owners"), "0");
  EXPECT_EQ(query_text("SELECT completed FROM request_claims WHERE request_id = '" + r1 + "'"),
            "1");
  Event again = make_event("s");
  EXPECT_EQ(run(store_->append_as_owner(again, note, me)).value(), std::nullopt);
  EXPECT_EQ(rows_of("s"), "2");

  // The note gone (another process closed the run): nothing appended, the stream let go.
  Event second = make_event("s");
  ASSERT_EQ(run(store_->append_claiming(second, r2, ClaimStep::Start))->outcome,
            ClaimOutcome::Claimed);
  exec("DELETE FROM request_owners");
  Event late = make_event("s");
  EXPECT_EQ(run(store_->append_as_owner(late, run_owner_key("s", r2), me)).value(), std::nullopt);
  EXPECT_EQ(rows_of("s"), "3");
  Event third = make_event("s");
  EXPECT_EQ(run(store_->append_claiming(third, "r3", ClaimStep::Start))->outcome,
            ClaimOutcome::Claimed);
}

// Many runs closed at once: each group goes in only with the note it takes,
// in one transaction, and a group whose note is gone appends nothing but
// still lets its stream go.
TEST_F(RequestClaimsTest, ClosingManyRunsAtOnceTakesEachNoteOrAppendsNothingForIt) {
  const RequestOwner me = current_request_owner().value();
  std::vector<std::string> runs;
  for (const char* stream : {"a", "b", "c"}) {
    runs.push_back(util::Uuid::new_v4().to_string());
    Event start = make_event(stream);
    ASSERT_EQ(run(store_->append_claiming(start, runs.back(), ClaimStep::Start))->outcome,
              ClaimOutcome::Claimed);
  }
  // Another process closed run b already, taking its note.
  exec("DELETE FROM request_owners WHERE request_id = '" + run_owner_key("b", runs[1]) + "'");
  std::vector<OwnedEvents> groups;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const std::string stream(1, static_cast<char>('a' + k));
    groups.push_back({{make_event(stream, "stop"), make_event(stream, "end")},
                      run_owner_key(stream, runs[k]),
                      me});
  }
  EXPECT_EQ(run(store_->append_all_as_owner(groups)).value(),
            (std::vector<bool>{true, false, true}));
  for (const auto* group : {&groups[0], &groups[2]}) {
    EXPECT_EQ(group->events[0].sequence, 2u);
    EXPECT_EQ(group->events[1].sequence, 3u);
  }
  EXPECT_EQ(rows_of("a"), "3");
  EXPECT_EQ(rows_of("b"), "1");
  EXPECT_EQ(rows_of("c"), "3");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM request_owners"), "0");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM request_claims WHERE completed = 0"), "0");
}

// A stream's requests are read over its index, after a sequence and up to a global row.
TEST_F(RequestClaimsTest, StreamRequestsAreReadInStreamOrderWithinTheirBounds) {
  auto request = [&](const std::string& stream) {
    Event event = Event::create(stream, PipelineRequested{"p", {}}, "test");
    append(event);
    return event.id.to_string();
  };
  const std::string a1 = request("a");
  append("a");
  request("b");
  const std::string a2 = request("a");
  const std::string a3 = request("a");
  const std::uint64_t head = run(store_->max_global_seq()).value();
  request("a");
  struct Case {
    std::uint64_t after_sequence;
    std::uint64_t up_to;
    std::uint64_t limit;
    std::vector<std::string> ids;
  };
  for (const Case& c : {Case{0, head, 10, {a1, a2, a3}}, Case{1, head, 10, {a2, a3}},
                        Case{0, head, 2, {a1, a2}}, Case{0, 3, 10, {a1}}}) {
    auto rows = run(store_->read_stream_requests("a", c.after_sequence, c.up_to, c.limit));
    ASSERT_TRUE(rows.has_value());
    std::vector<std::string> ids;
    for (const auto& [row, event] : *rows) {
      EXPECT_LE(row, c.up_to);
      ids.push_back(event.id.to_string());
    }
    EXPECT_EQ(ids, c.ids) << c.after_sequence << "/" << c.up_to << "/" << c.limit;
  }
}

// Positions are kept per pipeline; a later note replaces an earlier one.
TEST_F(RequestClaimsTest, ServePositionsArePerPipeline) {
  EXPECT_TRUE(run(store_->serve_positions()).value().empty());
  ASSERT_TRUE(run(store_->remember_serve_positions({{"a", 5}, {"b", 7}})).has_value());
  ASSERT_TRUE(run(store_->remember_serve_positions({{"a", 9}})).has_value());
  EXPECT_EQ(run(store_->serve_positions()).value(),
            (std::map<std::string, std::uint64_t>{{"a", 9}, {"b", 7}}));
}

}  // namespace
}  // namespace kavo::events::store::testing
