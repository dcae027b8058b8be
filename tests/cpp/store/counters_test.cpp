/*
 * Checks the store's counters and listings against rows that raw SQL has deleted, renumbered or
 * spoiled. Such edits make the events table and stream_heads disagree, which shows the source of
 * each answer: list_streams follows the events, list_stream_heads the heads.
 */
#include "store_fixture.hpp"

namespace kavo::events::store::testing {
namespace {

using CountersTest = StoreFixture;
using Streams = std::vector<std::pair<std::string, std::uint64_t>>;
using Heads = std::vector<std::string>;

TEST_F(CountersTest, EmptyStoreAndUnknownStreamsGiveZero) {
  EXPECT_EQ(run(store_->max_global_seq()).value(), 0u);
  EXPECT_EQ(run(store_->last_sequence("x")).value(), 0u);
  EXPECT_EQ(run(store_->count("x", std::nullopt)).value(), 0u);
  // An empty tag is a filter that matches no kind, unlike nullopt, which counts all kinds; the
  // next test tells them apart, 0 against 5.
  EXPECT_EQ(run(store_->count("x", "")).value(), 0u);
  EXPECT_TRUE(run(store_->list_streams()).value().empty());
  EXPECT_TRUE(run(store_->list_stream_heads()).value().empty());
  EXPECT_TRUE(run(store_->checkpoint()).has_value());
}

TEST_F(CountersTest, CountsFollowTheRowsPresent) {
  for (int i = 0; i < 6; ++i) append("s");
  append("t");
  exec("DELETE FROM events WHERE stream_id = 's' AND sequence = 6");
  // Must run before the update below it. The other way round, 4 would become 5 and then both rows
  // would move to 7.
  exec("UPDATE events SET sequence = 7 WHERE stream_id = 's' AND sequence = 5");
  exec("UPDATE events SET sequence = 5 WHERE stream_id = 's' AND sequence = 4");
  // "s" now holds 1, 2, 3, 5, 7: the last sequence is the maximum, not the count.
  EXPECT_EQ(run(store_->last_sequence("s")).value(), 7u);
  EXPECT_EQ(run(store_->count("s", std::nullopt)).value(), 5u);
  EXPECT_EQ(run(store_->count("s", "agent_processing_started")).value(), 5u);
  EXPECT_EQ(run(store_->count("s", "")).value(), 0u);
  EXPECT_EQ(run(store_->count("s", "AgentProcessingStarted")).value(), 0u);
  // Global ids count across streams: "s" took 1 to 6 and "t" took 7. Row 6 is gone, so deleting
  // "t" brings the maximum down to 5.
  EXPECT_EQ(run(store_->max_global_seq()).value(), 7u);
  // The head goes too: a stream deleted with its head kept refuses appends.
  exec("DELETE FROM events WHERE stream_id = 't'; DELETE FROM stream_heads WHERE stream_id = 't'");
  EXPECT_EQ(run(store_->max_global_seq()).value(), 5u);
  append("t");
  EXPECT_EQ(run(store_->max_global_seq()).value(), 8u);  // ids are never reused
}

TEST_F(CountersTest, ListingsAreOrderedByBytesAndDifferWhereRowsOrHeadsAreMissing) {
  for (const char* stream : {"run", "run:step:a", "Zeta", "alpha", "run"}) append(stream);
  exec("DELETE FROM events WHERE stream_id = 'alpha'");
  exec("DELETE FROM stream_heads WHERE stream_id = 'Zeta'");
  // "Z" (0x5A) sorts before "a" (0x61), and "run" before the longer name it begins. Zeta keeps its
  // row but has no head; alpha is the reverse.
  EXPECT_EQ(run(store_->list_streams()).value(),
            (Streams{{"Zeta", 1}, {"run", 2}, {"run:step:a", 1}}));
  EXPECT_EQ(run(store_->list_stream_heads()).value(), (Heads{"alpha", "run", "run:step:a"}));
}

TEST_F(CountersTest, BadStoredValuesFailInsteadOfWrapping) {
  append("s");
  // Read as unsigned, -2 would wrap to a huge sequence; the read has to fail instead.
  exec("UPDATE events SET sequence = -2");
  EXPECT_EQ(run(store_->last_sequence("s")).error().message(),
            "connection error: Integer -2 out of range at index 0");
  exec("INSERT INTO stream_heads VALUES (NULL, 1, '')");
  EXPECT_EQ(run(store_->list_stream_heads()).error().message(),
            "connection error: Invalid column type Null at index: 0, name: stream_id");
}

TEST_F(CountersTest, CheckpointSucceedsWhileAnotherConnectionReads) {
  append("s");
  auto reader = raw();
  auto tx = util::sqlite::Transaction::begin(reader, "BEGIN");
  ASSERT_TRUE(tx.has_value());
  auto stmt = reader.prepare("SELECT COUNT(*) FROM events");
  // A plain BEGIN takes no snapshot until the first read. This step takes it, and the open
  // transaction holds it, so the append below lands in the log beyond what the reader sees.
  ASSERT_TRUE(stmt.has_value() && stmt->step().value_or(false));
  append("s");
  EXPECT_TRUE(run(store_->checkpoint()).has_value());
}

}  // namespace
}  // namespace kavo::events::store::testing
