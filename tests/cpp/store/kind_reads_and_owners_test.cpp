/*
 * Holds the store's indexed reads by kind and by approval id against the interface's defaults, and
 * checks the notes that say which process owns a request. ForwardingStore overrides neither of
 * those reads, so calling them through it runs the default code over the same rows. The owner
 * tests follow a note from being recorded and replaced to being taken by an append, and cover
 * files whose owners table is older or absent.
 */
#include <gtest/gtest.h>

#include "forwarding_store.hpp"
#include "store_fixture.hpp"

namespace kavo::events::store::testing {
namespace {

using Rows = std::vector<std::pair<std::uint64_t, Event>>;

// own() asks the store directly and reference() gets the default's answer for the same arguments,
// so a test can compare the two on one file. Both call value(), which throws on a failed read and
// so fails the test.
class KindReadsTest : public StoreFixture {
 protected:
  Rows own(std::vector<std::string> tags, std::uint64_t after, std::uint64_t limit) {
    return run(store_->read_kinds_with_global_seq(std::move(tags), after, limit)).value();
  }
  Rows reference(std::vector<std::string> tags, std::uint64_t after, std::uint64_t limit) {
    ForwardingStore fallback(store_);
    return run(fallback.read_kinds_with_global_seq(std::move(tags), after, limit)).value();
  }
  void append_kind(EventKind kind) {
    Event event = Event::create("s", std::move(kind), "engine");
    append(event);
  }
};

std::vector<std::uint64_t> ids_of(const Rows& rows) {
  std::vector<std::uint64_t> ids;
  for (const auto& row : rows) ids.push_back(row.first);
  return ids;
}

// The indexed query gives what paging the whole log and filtering gives, over
// more than one of the default's pages.
TEST_F(KindReadsTest, SameRowsAsFilteringTheWholeLog) {
  // Three rows through the store, then 2100 copies of them in one raw statement.
  append_kind(ApprovalRequested{"a", "s", "d", std::nullopt, "terminal"});
  // The first two rows are of the wanted kinds and the third is not; the statement below picks
  // them by their ids 1, 2 and 3.
  append_kind(ReasoningAnswered{"r", "s", "x", "terminal:t", false});
  append("s");
  // Copy i takes row 1 if 7 divides i, else row 2 if 11 does, else row 3: i = 77 copies row 1,
  // since the first match wins, and i = 5 copies row 3. The event_id column gets a new value for
  // each copy, while the JSON text keeps the original's id.
  exec(
      "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) "
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2099) "
      "SELECT 'copy-' || i, 'copies', i + 1, t.timestamp, t.kind_tag, t.data, t.source FROM n "
      "JOIN events t ON t.id = CASE WHEN i % 7 = 0 THEN 1 WHEN i % 11 = 0 THEN 2 ELSE 3 END;");
  // Starts at 2 for the two matching originals. Of 0 to 2099, 300 numbers divide by 7, 191 by 11
  // and 28 by both, so 300 + 191 - 28 = 463 copies match and the total is 465, below the limit of
  // 1024 used to read them all.
  std::size_t wanted = 2;
  for (int i = 0; i < 2100; ++i) {
    if (i % 7 == 0 || i % 11 == 0) ++wanted;
  }
  const std::vector<std::string> tags{"approval_requested", "reasoning_answered"};
  struct Case {
    std::uint64_t after;
    std::uint64_t limit;
  };
  // The pairs cover a full read, a limit that cuts the result short, a start in the middle, a
  // start three rows before the end of the 2103, and a limit of zero.
  for (const Case c : {Case{0, 1024}, Case{0, 5}, Case{700, 1024}, Case{2100, 10}, Case{0, 0}}) {
    const Rows rows = own(tags, c.after, c.limit);
    EXPECT_EQ(ids_of(rows), ids_of(reference(tags, c.after, c.limit))) << c.after << "/" << c.limit;
    for (const auto& [id, event] : rows) {
      EXPECT_TRUE(event.kind.kind_tag() == "approval_requested" ||
                  event.kind.kind_tag() == "reasoning_answered");
      EXPECT_GT(id, c.after);
    }
  }
  EXPECT_EQ(own(tags, 0, 1024).size(), wanted);
  // An empty list of tags selects nothing; it doesn't mean "any kind".
  EXPECT_TRUE(own({}, 0, 10).empty());
  // A tag is a bound value, never part of the statement.
  EXPECT_TRUE(own({"x') OR 1=1 --"}, 0, 10).empty());
}

TEST_F(KindReadsTest, OwnersAreRecordedReplacedAndLookedUp) {
  const RequestOwner first{"boot-a", 41, 1000, "pid:[1]"};
  const RequestOwner second{"boot-b", 42, 2000, "pid:[2]"};
  ASSERT_TRUE(run(store_->record_request_owner("r1", first)).has_value());
  ASSERT_TRUE(run(store_->record_request_owner("r2", first)).has_value());
  ASSERT_TRUE(run(store_->record_request_owner("r2", second)).has_value());
  // Three real questions among 1203 ids: one lookup has to cope with a long list, and ids without
  // a note are left out of the map, not given an empty owner.
  std::vector<std::string> many{"r1", "r2", "none"};
  for (int i = 0; i < 1200; ++i) many.push_back("absent-" + std::to_string(i));
  const auto owners = run(store_->request_owners(many)).value();
  EXPECT_EQ(owners, (std::map<std::string, RequestOwner>{{"r1", first}, {"r2", second}}));
  EXPECT_TRUE(run(store_->request_owners({})).value().empty());
}

// Notes of a file written before namespaces were noted read as naming none,
// and the next open for writing gives the table its column.
TEST_F(KindReadsTest, OwnersNotedBeforeNamespacesNameNone) {
  exec(
      "DROP TABLE request_owners; CREATE TABLE request_owners (request_id TEXT PRIMARY KEY, "
      "boot_id TEXT NOT NULL, pid INTEGER NOT NULL, start_ticks INTEGER NOT NULL); "
      "INSERT INTO request_owners VALUES ('run:s', 'boot-a', 41, 1000);");
  // The last field is the namespace; a table without that column has to read as the empty string,
  // through the lookup by id and the one by prefix alike.
  const RequestOwner old{"boot-a", 41, 1000, ""};
  EXPECT_EQ(run(store_->request_owners({"run:s"})).value().at("run:s"), old);
  EXPECT_EQ(run(store_->request_owners_with_prefix("run:")).value().at("run:s"), old);
  auto reopened = open_store(StoreBackend::Sqlite{path_});
  ASSERT_TRUE(reopened.has_value());
  const RequestOwner noted{"boot-a", 42, 2000, "pid:[9]"};
  ASSERT_TRUE(run((*reopened)->record_request_owner("run:t", noted)).has_value());
  // The old note must survive the added column unchanged, beside a new one that names its
  // namespace.
  const auto owners = run((*reopened)->request_owners({"run:s", "run:t"})).value();
  EXPECT_EQ(owners, (std::map<std::string, RequestOwner>{{"run:s", old}, {"run:t", noted}}));
}

// An owner's append goes in only with the note it takes: of two processes
// closing one run, one closes it.
TEST_F(KindReadsTest, AnOwnersAppendTakesItsNoteOrAppendsNothing) {
  const RequestOwner owner{"boot-a", 41, 1000, "pid:[1]"};
  // Differs from the owner in the namespace alone. Boot id, pid and start ticks can coincide in
  // two namespaces, so the match has to include it.
  RequestOwner other = owner;
  other.pid_ns = "pid:[2]";
  ASSERT_TRUE(run(store_->record_request_owner("run:s#1", owner)).has_value());
  auto closing = [] {
    return Event::create("s", PipelineCompleted{"p", true, std::nullopt, std::nullopt}, "engine");
  };
  Event by_other = closing();
  // Losing is an ordinary result, an empty optional, not an error. The refused call must also
  // leave the note in place, or the real owner's append below would fail.
  EXPECT_EQ(run(store_->append_as_owner(by_other, "run:s#1", other)).value(), std::nullopt);
  Event own = closing();
  EXPECT_EQ(run(store_->append_as_owner(own, "run:s#1", owner)).value(),
            std::optional<std::uint64_t>(1));
  EXPECT_EQ(own.sequence, 1u);
  Event again = closing();
  // The same owner is refused the second time because its first append took the note away.
  EXPECT_EQ(run(store_->append_as_owner(again, "run:s#1", owner)).value(), std::nullopt);
  EXPECT_TRUE(run(store_->request_owners({"run:s#1"})).value().empty());
  EXPECT_EQ(run(store_->read_stream("s", 0)).value().size(), 1u);
}

// A store without the owners table (a file only ever opened read-only) knows
// no owner instead of failing.
TEST_F(KindReadsTest, WithoutTheOwnersTableNoOwnerIsKnown) {
  exec("DROP TABLE request_owners;");
  EXPECT_TRUE(run(store_->request_owners({"r1"})).value().empty());
  // Unlike the lookup, recording can't do without the table: a note that was not kept has to be
  // reported.
  EXPECT_FALSE(run(store_->record_request_owner("r1", {"b", 1, 2, "pid:[1]"})).has_value());
}

// The indexed lookup gives what scanning the log gives, and goes through the
// partial index.
TEST_F(KindReadsTest, ApprovalEventsByIdThroughTheIndex) {
  // Three approval events carry the id "a1": this one, the denial and the grant. The reasoning
  // request shares the id but is of another kind, and "a2" must stay out as well.
  append_kind(ApprovalRequested{"a1", "s", "d", std::nullopt, "terminal"});
  append_kind(ApprovalRequested{"a2", "s", "d", std::nullopt, "terminal"});
  append_kind(ReasoningRequested{"a1", "s", "p", "terminal"});  // another kind, same id
  append("s");
  append_kind(ApprovalDenied{"a1", "s", "orchestrator", std::string("timeout")});
  append_kind(ApprovalGranted{"a1", "other", "terminal:t", std::nullopt});
  ForwardingStore fallback(store_);
  // The last id contains quotes and has to be compared as one piece of text, as the default does.
  for (const char* id : {"a1", "a2", "none", "a1' OR '1'='1"}) {
    auto own = run(store_->read_approval_events(id)).value();
    auto reference = run(fallback.read_approval_events(id)).value();
    ASSERT_EQ(own.size(), reference.size()) << id;
    // Compares position by position, so the order must agree too; the size check above keeps the
    // index in range.
    for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(own[i].id, reference[i].id) << id;
  }
  EXPECT_EQ(run(store_->read_approval_events("a1")).value().size(), 3u);
  auto db = raw();
  // Asks for the plan of the SQL written out here, not of the statement the store runs, so the two
  // have to be kept alike. SQLite uses an index on an expression only when the query spells that
  // expression the same way, and a partial index only when the WHERE clause implies its condition.
  auto plan = db.prepare(
      "EXPLAIN QUERY PLAN SELECT data, sequence FROM events WHERE "
      "json_extract(data,'$.kind.data.approval_id') = 'a1' AND kind_tag IN "
      "('approval_requested','approval_granted','approval_denied') ORDER BY id");
  ASSERT_TRUE(plan.has_value());
  std::string details;
  while (plan->step().value_or(false)) details += plan->column_text(3).value_or("") + "\n";
  // Column 3 of a plan row is its description, which names the index used.
  EXPECT_NE(details.find("idx_events_approval_id"), std::string::npos) << details;
}

}  // namespace
}  // namespace kavo::events::store::testing
