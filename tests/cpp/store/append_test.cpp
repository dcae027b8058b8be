/*
 * Appends events through the store, then reads the rows back with raw SQL, so that a mistake
 * shared by the store's writer and reader can't hide. The checks follow an append from the event's
 * JSON text to its columns, its hash and the stream's row in stream_heads. Each hash takes in the
 * hash of the row before it in the stream, so the tests compare neighbouring rows and the head
 * together. The later tests cover appends that are refused, hold bad text or lose their caller
 * midway.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "events/store/chain_hash.hpp"
#include "store_fixture.hpp"

namespace kavo::events::store::testing {
namespace {

using AppendTest = StoreFixture;

struct Row {
  std::string event_id, stream_id, sequence, timestamp, kind_tag, data, correlation_id,
      causation_id, source, prev_hash, hash;
};

// Runs one query per column and gathers the answers as text; a NULL shows up as "<null>", which
// keeps it apart from an empty string. The id is pasted into the SQL between quotes, so it must
// contain none itself; the callers pass UUID text.
Row row_of(StoreFixture& f, const std::string& event_id) {
  auto cell = [&](const char* column) {
    return f.query_text(std::string("SELECT ") + column + " FROM events WHERE event_id = '" +
                        event_id + "'");
  };
  return Row{cell("event_id"),       cell("stream_id"),    cell("sequence"),
             cell("timestamp"),      cell("kind_tag"),     cell("data"),
             cell("correlation_id"), cell("causation_id"), cell("source"),
             cell("prev_hash"),      cell("hash")};
}

TEST_F(AppendTest, FirstAppendWritesEveryColumnAndTheHead) {
  Event event = make_event("run-1");
  // The last field is nanoseconds: 120'000'000 is 0.12 s, which the timestamp column shows as
  // ".120".
  event.timestamp = *util::from_civil({{2024, 5, 6}, 7, 8, 9, 120'000'000});
  // Taken before the append, which sets event.sequence to 1; text made afterwards would no longer
  // equal the stored column.
  const std::string data = event.to_json_text();
  ASSERT_EQ(append(event), 1u);
  EXPECT_EQ(event.sequence, 1u);

  const Row row = row_of(*this, event.id.to_string());
  EXPECT_EQ(row.stream_id, "run-1");
  EXPECT_EQ(row.sequence, "1");
  EXPECT_EQ(row.timestamp, "2024-05-06T07:08:09.120+00:00");
  EXPECT_EQ(row.kind_tag, "agent_processing_started");
  // The stored text is the event as handed over, with its sequence still 0.
  EXPECT_EQ(row.data, data);
  EXPECT_NE(row.data.find("\"sequence\":0,"), std::string::npos);
  EXPECT_EQ(row.correlation_id, "<null>");
  EXPECT_EQ(row.causation_id, "<null>");
  EXPECT_EQ(row.source, "engine");
  EXPECT_EQ(row.prev_hash, "");
  // The first row of a stream has no predecessor, so the empty string takes the place of the
  // previous hash. The sequence goes in as its own argument because the stored text still says 0.
  EXPECT_EQ(row.hash, chain_hash_v2(event.id.to_string(), 1, data, ""));
  EXPECT_EQ(query_text("SELECT last_sequence || ' ' || last_hash FROM stream_heads"),
            "1 " + row.hash);
}

// A fixed event's stored hash, computed independently of this code base.
TEST_F(AppendTest, FixedEventGetsAByteExactChainHash) {
  Event event;
  // Turns two hex digits into one byte per pass: i = 0 reads "0b" as 0x0b, i = 1 reads "5c" as
  // 0x5c. The id is part of the hashed input, so it has to be fixed for the digest below to hold.
  for (std::size_t i = 0; i < 16; ++i) {
    event.id.bytes[i] = static_cast<std::uint8_t>(
        std::stoi(std::string("0b5c8f1e4a1d4c2b9a7e1f2e3d4c5b6a").substr(2 * i, 2), nullptr, 16));
  }
  event.stream_id = "s";
  event.timestamp = *util::from_civil({{2024, 5, 6}, 7, 8, 9, 120'000'000});
  event.kind = WorkflowCompleted{.success = true};
  event.source = "engine";
  append(event);
  EXPECT_EQ(query_text("SELECT hash FROM events"),
            "v2:20de4628ea3bd3dadba6f1ef115a7862126a936caaf927d041c07b5c2ef893d8");
}

TEST_F(AppendTest, SequencesRunWithoutGapsAndLinkEachRowToTheOneBefore) {
  Event a = make_event("s"), b = make_event("s"), c = make_event("s");
  // With no fraction the date and time take 19 characters, "2024-05-06T07:08:09" in shape, so the
  // substr(19) below must find the offset and nothing else.
  a.timestamp.nanos = 0;
  EXPECT_EQ(append(a), 1u);
  // Appends to a second stream fall between those to "s" to show that numbering and linking go by
  // stream, not by position in the table.
  EXPECT_EQ(append("other"), 1u);
  EXPECT_EQ(append(b), 2u);
  EXPECT_EQ(append("other"), 2u);
  EXPECT_EQ(append(c), 3u);

  const Row ra = row_of(*this, a.id.to_string()), rb = row_of(*this, b.id.to_string()),
            rc = row_of(*this, c.id.to_string());
  EXPECT_EQ(ra.timestamp.substr(19), "+00:00");
  EXPECT_EQ(rb.prev_hash, ra.hash);
  EXPECT_EQ(rc.prev_hash, rb.hash);
  // Recomputed from the stored columns, so the row can be checked without the event that was
  // passed in.
  EXPECT_EQ(rc.hash, chain_hash_v2(rc.event_id, 3, rc.data, rb.hash));
  EXPECT_EQ(query_text("SELECT last_sequence || ' ' || last_hash FROM stream_heads "
                       "WHERE stream_id = 's'"),
            "3 " + rc.hash);
}

TEST_F(AppendTest, CorrelationAndCausationIdsAreStoredAsText) {
  Event event = make_event("s");
  event.with_correlation(util::Uuid::new_v4()).with_causation(util::Uuid::new_v4());
  append(event);
  const Row row = row_of(*this, event.id.to_string());
  EXPECT_EQ(row.correlation_id, event.correlation_id->to_string());
  EXPECT_EQ(row.causation_id, event.causation_id->to_string());
}

TEST_F(AppendTest, DuplicateIdIsRefusedAndNothingIsWritten) {
  Event event = make_event("s");
  append(event);
  Event again = event;
  // A marker value: a refused append must leave the caller's event as it was, so 7 has to survive
  // the call.
  again.sequence = 7;
  auto refused = run(store_->append(again));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "connection error: UNIQUE constraint failed: events.event_id");
  EXPECT_EQ(again.sequence, 7u);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM events"), "1");
  EXPECT_EQ(query_text("SELECT last_sequence FROM stream_heads"), "1");
  // The refused append used up no number, so the stream goes on from 1 to 2 without a gap.
  EXPECT_EQ(append("s"), 2u);
}

// Invalid UTF-8 in the stream id or source must not make the columns and the
// JSON disagree, nor make a listing of the whole file fail.
TEST_F(AppendTest, TextColumnsAgreeWithTheJsonForInvalidUtf8) {
  // 0xC3 opens a two-byte UTF-8 character, but "-" can't continue it. That one byte becomes
  // U+FFFD, the bytes EF BF BD, and the "-" after it is kept.
  Event event = make_event("bad\xC3-stream");
  event.source = "src\xFF";
  append(event);
  const Row row = row_of(*this, event.id.to_string());
  EXPECT_EQ(row.stream_id, "bad\xEF\xBF\xBD-stream");
  EXPECT_EQ(row.source, "src\xEF\xBF\xBD");
  auto streams = run(store_->list_streams());
  ASSERT_TRUE(streams.has_value()) << streams.error().message();
  ASSERT_EQ(streams->size(), 1u);
  // Looks the stream up by the repaired name, the one the column and the JSON both carry.
  auto read = run(store_->read_stream(row.stream_id, 0));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].stream_id, row.stream_id);
  EXPECT_EQ(run(store_->verify_chain(row.stream_id)).value_or(0), 1u);
}

// The caller stops waiting (a timer wins the race) while its job is queued
// behind a write lock held elsewhere: the job still runs to its end and stores
// the event, and the caller's event keeps its old sequence.
TEST_F(AppendTest, AbandonedAppendStillStoresTheEvent) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto blocker = raw();
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write, so the store's
  // append is sure to find it held.
  auto locked = util::sqlite::Transaction::begin(blocker, "BEGIN IMMEDIATE");
  ASSERT_TRUE(locked.has_value());

  // Lives outside the coroutine because the event is destroyed with the coroutine's frame, and the
  // id is still needed to recognise the stored row.
  std::string event_id;
  auto caller = [&]() -> boost::asio::awaitable<bool> {
    Event event = make_event("s");
    event_id = event.id.to_string();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(100));
    // The result is a variant whose index tells which side finished first: 0 for the append, 1 for
    // the timer. The lock is held until after this coroutine returns, so the append can't win.
    auto winner = co_await (store_->append(event) || timer.async_wait(boost::asio::use_awaitable));
    EXPECT_EQ(event.sequence, 0u);
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(run(caller()));  // the caller's frame, event included, is gone now
  // Releases the write lock; until then the abandoned job can't store its row.
  ASSERT_TRUE(locked->commit().has_value());

  // Queued behind the abandoned job on the same connection, so it sees its row.
  auto read = run(store_->read_stream("s", 0));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].id.to_string(), event_id);
  EXPECT_EQ((*read)[0].sequence, 1u);
}

}  // namespace
}  // namespace kavo::events::store::testing
