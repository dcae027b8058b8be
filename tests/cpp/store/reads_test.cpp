/*
 * Checks what the store's reads return and how they fail, using rows appended through the store
 * and, where bad data is needed, altered afterwards with raw SQL. An event comes back from its
 * JSON in the data column, while the stream and page reads set its sequence from the sequence
 * column. Stream reads start at a sequence and include it; global reads start after a row id and
 * exclude it. The last part pairs requests with replies by correlation id through find_unanswered.
 */
#include "events/event_json_read.hpp"
#include "store_fixture.hpp"

namespace kavo::events::store::testing {
namespace {

using ReadsTest = StoreFixture;

// The largest value a SQLite integer can hold, and so the largest start or limit the reads accept.
constexpr std::uint64_t kI64Max = 9223372036854775807ULL;

std::vector<std::uint64_t> sequences_of(const std::vector<Event>& events) {
  std::vector<std::uint64_t> out;
  for (const Event& e : events) out.push_back(e.sequence);
  return out;
}

TEST_F(ReadsTest, EmptyResultsAreNotErrors) {
  EXPECT_TRUE(run(store_->read_stream("none", 0)).value().empty());
  EXPECT_TRUE(run(store_->read_all(0, 100)).value().empty());
  EXPECT_TRUE(run(store_->read_all_with_global_seq(0, 100)).value().empty());
  EXPECT_TRUE(
      run(store_->find_unanswered("approval_requested", "approval_granted")).value().empty());
}

// The JSON of an appended event keeps sequence 0, as the unanswered() helper below shows, so 1 to
// 5 can only come from the column. The start is inclusive and sequences begin at 1, so 0 and 1
// give the same list. A start past the end, such as 6, gives an empty list and no error.
TEST_F(ReadsTest, ReadStreamFromASequenceTakesSequencesFromTheColumn) {
  for (int i = 0; i < 5; ++i) append("s");
  struct Case {
    std::uint64_t from;
    std::vector<std::uint64_t> expected;
  };
  const Case cases[] = {
      {0, {1, 2, 3, 4, 5}}, {1, {1, 2, 3, 4, 5}}, {3, {3, 4, 5}}, {6, {}}, {kI64Max, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    auto events = run(store_->read_stream("s", c.from));
    ASSERT_TRUE(events.has_value()) << events.error().message();
    EXPECT_EQ(sequences_of(*events), c.expected);
  }
}

TEST_F(ReadsTest, GlobalPagesReturnEveryRowOnceInIdOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) {
    // Even turns go to "a" and odd ones to "b", so the global order mixes the streams: a1, b1, a2,
    // b2, a3, b3, a4.
    Event event = make_event(i % 2 == 0 ? "a" : "b");
    append(event);
    ids.push_back(event.id.to_string());
  }
  std::vector<std::string> seen;
  std::uint64_t after = 0;
  for (;;) {
    auto page = run(store_->read_all_with_global_seq(after, 3));
    ASSERT_TRUE(page.has_value()) << page.error().message();
    for (const auto& [id, event] : *page) {
      EXPECT_GT(id, after);
      // The last id seen is the next start. As the start is exclusive, no row comes twice.
      after = id;
      seen.push_back(event.id.to_string());
    }
    // Seven rows in pages of three come as 3, 3 and 1, and the short page ends the loop.
    if (page->size() < 3) break;
  }
  EXPECT_EQ(seen, ids);
  EXPECT_TRUE(run(store_->read_all_with_global_seq(after, 3)).value().empty());
  // A limit of 0 means no rows, not an unlimited read.
  EXPECT_TRUE(run(store_->read_all(0, 0)).value().empty());

  // Starting after id 2 gives rows 3, 4 and 5, and both reads must return the same events for the
  // same arguments.
  auto plain = run(store_->read_all(2, 3));
  auto paired = run(store_->read_all_with_global_seq(2, 3));
  ASSERT_TRUE(plain && paired);
  ASSERT_EQ(plain->size(), paired->size());
  for (std::size_t i = 0; i < plain->size(); ++i) EXPECT_EQ((*plain)[i], (*paired)[i].second);
  EXPECT_EQ((*plain)[0].sequence, 2u);  // third row overall, second of stream "a"
}

TEST_F(ReadsTest, ArgumentsAboveTheLargestSignedValueAreRefused) {
  const std::string expected = "connection error: out of range integral type conversion attempted";
  // The sum is unsigned and does not wrap: it is one more than a signed 64-bit integer holds. The
  // same message is expected whether the start or the limit is too large, and the largest value
  // itself still passes for both.
  EXPECT_EQ(run(store_->read_stream("s", kI64Max + 1)).error().message(), expected);
  EXPECT_EQ(run(store_->read_all(kI64Max + 1, 1)).error().message(), expected);
  EXPECT_EQ(run(store_->read_all_with_global_seq(0, kI64Max + 1)).error().message(), expected);
  EXPECT_TRUE(run(store_->read_all_with_global_seq(kI64Max, kI64Max)).has_value());
}

// One unreadable row fails every read that reaches it, as a whole.
TEST_F(ReadsTest, AnUnreadableRowFailsTheWholeRead) {
  for (int i = 0; i < 3; ++i) append("s");
  // Only the JSON of the middle row is spoiled; its columns stay valid.
  exec("UPDATE events SET data = 'not json' WHERE sequence = 2");
  auto stream = run(store_->read_stream("s", 0));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), StoreError::Kind::Serialization);
  // The reader's message with its position.
  EXPECT_EQ(stream.error().message(),
            "serialization error: " + parse_event_json("not json").error().display());
  // Fixes the position by itself, since the comparison above would also hold if the parser stopped
  // reporting one.
  EXPECT_TRUE(stream.error().message().ends_with(" at line 1 column 2"));
  // The bad row has id 2. Reads (0, 1) and (2, 5) stop before it or start after it and succeed;
  // (0, 2) and (1, 5) include it and return no events at all, not even the good ones.
  EXPECT_TRUE(run(store_->read_all(0, 1)).has_value());
  EXPECT_FALSE(run(store_->read_all(0, 2)).has_value());
  EXPECT_FALSE(run(store_->read_all(1, 5)).has_value());
  EXPECT_TRUE(run(store_->read_all(2, 5)).has_value());
}

TEST_F(ReadsTest, WrongColumnTypesFailWithTheColumnMessage) {
  struct Case {
    const char* tamper;
    const char* message;
  };
  // The index in a message counts the columns of the read's result, not of the table, where data
  // and sequence stand elsewhere. The byte ff cannot occur in UTF-8, and SQLite stores it as text
  // without checking. It also keeps 'x' as text in an integer column, because it is no number.
  const Case cases[] = {
      {"UPDATE events SET data = CAST(data AS BLOB)",
       "connection error: Invalid column type Blob at index: 1, name: data"},
      {"UPDATE events SET data = CAST(x'7bff7d' AS TEXT)",
       "connection error: Invalid UTF-8 in column of type Text at index: 1, name: data"},
      {"UPDATE events SET sequence = -3", "connection error: Integer -3 out of range at index 2"},
      {"UPDATE events SET sequence = 'x'",
       "connection error: Invalid column type Text at index: 2, name: sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tamper);
    // Both tables are emptied, so that no head is left for rows that are gone and each case starts
    // with one fresh row.
    exec("DELETE FROM events; DELETE FROM stream_heads");
    append("s");
    exec(c.tamper);
    auto events = run(store_->read_all(0, 10));
    ASSERT_FALSE(events.has_value());
    EXPECT_EQ(events.error().message(), c.message);
  }
}

// The column decides which rows are found, the JSON what the event says: the search for
// "elsewhere" finds an event that still names "s".
TEST_F(ReadsTest, StreamIdOfTheJsonWinsOverTheColumn) {
  append("s");
  exec("UPDATE events SET stream_id = 'elsewhere'");
  auto events = run(store_->read_stream("elsewhere", 0));
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].stream_id, "s");
}

// Adds helpers that write requests and replies with a chosen correlation id and list the ids of
// the requests left open.
class FindUnansweredTest : public StoreFixture {
 public:
  Event request(const std::optional<util::Uuid>& correlation) {
    Event event = Event::create("s", ApprovalRequested{"a", "s", "do it", std::nullopt, "terminal"},
                                "orchestrator");
    // Set directly because the id may be absent; with_correlation is given a real one in reply().
    event.correlation_id = correlation;
    append(event);
    return event;
  }
  void reply(const util::Uuid& correlation, const std::string& stream = "s") {
    Event event = Event::create(stream, ApprovalGranted{"a", "s", "me", std::nullopt}, "human");
    event.with_correlation(correlation);
    append(event);
  }
  std::vector<std::string> unanswered(const std::string& request_tag = "approval_requested",
                                      const std::string& reply_tag = "approval_granted") {
    auto events = run(store_->find_unanswered(request_tag, reply_tag));
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
    // failure value_or gives an empty list, so nothing is read from a missing result.
    EXPECT_TRUE(events.has_value());
    std::vector<std::string> ids;
    for (const Event& e : events.value_or(std::vector<Event>{})) {
      EXPECT_EQ(e.sequence, 0u);  // the JSON's own value, not the column's
      ids.push_back(e.id.to_string());
    }
    return ids;
  }
};

TEST_F(FindUnansweredTest, PairsRequestsWithRepliesByCorrelationId) {
  const util::Uuid answered_early = util::Uuid::new_v4(), answered_late = util::Uuid::new_v4(),
                   open = util::Uuid::new_v4();
  // This reply is written before its request and in another stream, and still answers it: neither
  // order nor stream counts.
  reply(answered_early, "other-stream");
  request(answered_early);
  // A request without a correlation id can never be matched and is not reported as open.
  request(std::nullopt);
  const Event first = request(open);
  request(answered_late);
  const Event second = request(open);
  reply(answered_late);
  // Both requests that share the unanswered id are listed, in the order they were written.
  EXPECT_EQ(unanswered(), (std::vector<std::string>{first.id.to_string(), second.id.to_string()}));
  // With one tag on both sides each request with an id answers itself, so nothing is open. A tag
  // in another spelling matches no rows and gives an empty list, not an error.
  EXPECT_TRUE(unanswered("approval_requested", "approval_requested").empty());
  EXPECT_TRUE(unanswered("ApprovalRequested", "approval_granted").empty());
}

}  // namespace
}  // namespace kavo::events::store::testing
