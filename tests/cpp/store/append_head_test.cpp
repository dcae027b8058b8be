// An append must never paper over a stream whose rows no longer end where its
// head says: it would reuse the lost sequences and move the head over the
// evidence that verify_chain reports.
#include <functional>

#include "store_fixture.hpp"

namespace kavo::events::store::testing {
namespace {

using AppendHeadTest = StoreFixture;

// Everything append could change, as one comparable text.
std::string tables(StoreFixture& f) {
  return f.query_text(
             "SELECT group_concat(event_id || ':' || stream_id || ':' || sequence || ':' || hash, "
             "',') FROM (SELECT * FROM events ORDER BY id)") +
         " | " +
         f.query_text(
             "SELECT group_concat(stream_id || ':' || last_sequence || ':' || last_hash, "
             "',') FROM (SELECT * FROM stream_heads ORDER BY stream_id)");
}

TEST_F(AppendHeadTest, AStreamThatNoLongerEndsAtItsHeadRefusesAppends) {
  struct Case {
    const char* name;
    const char* tamper;
    std::uint64_t tail;
    std::uint64_t head;
    const char* verify_message;
  };
  const Case cases[] = {
      {"tail cut off", "DELETE FROM events WHERE stream_id = 's' AND sequence = 3", 2, 3,
       "Stream truncated: tail is sequence 2 but head records sequence 3 (missing 1 event(s))"},
      {"whole stream deleted, head kept", "DELETE FROM events WHERE stream_id = 's'", 0, 3,
       "Stream truncated: head records sequence 3 but no hashed events remain (whole-stream "
       "deletion)"},
      {"head hash altered", "UPDATE stream_heads SET last_hash = 'x' WHERE stream_id = 's'", 3, 3,
       "Stream truncated: tail is sequence 3 but head records sequence 3 (missing 0 event(s))"},
      {"head moved back", "UPDATE stream_heads SET last_sequence = 2 WHERE stream_id = 's'", 3, 2,
       "Stream truncated: tail is sequence 3 but head records sequence 2 (missing 0 event(s))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM events; DELETE FROM stream_heads");
    for (int i = 0; i < 3; ++i) append("s");
    append("other");
    exec(c.tamper);
    const std::string before = tables(*this);

    Event event = make_event("s");
    event.sequence = 42;
    auto appended = run(store_->append(event));
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().kind(), StoreError::Kind::Connection);
    EXPECT_EQ(appended.error().message(),
              "connection error: chain of stream 's' does not match its head (tail is sequence " +
                  std::to_string(c.tail) + ", head records sequence " + std::to_string(c.head) +
                  "); nothing was appended, verify shows why");
    EXPECT_EQ(event.sequence, 42u);
    EXPECT_EQ(tables(*this), before);
    EXPECT_EQ(run(store_->verify_chain("s")).error().message(),
              std::string("connection error: ") + c.verify_message);

    // Other streams are not held up by the broken one.
    EXPECT_EQ(append("other"), 2u);
  }
}

// Streams without a head row append as before: one older than the chain, and
// one removed together with its head (which leaves no trace to protect).
TEST_F(AppendHeadTest, StreamsWithoutAHeadStillAppend) {
  for (int i = 0; i < 3; ++i) append("s");
  exec("UPDATE events SET hash = '', prev_hash = ''; DELETE FROM stream_heads");
  EXPECT_EQ(append("s"), 4u);
  EXPECT_EQ(run(store_->verify_chain("s")).value(), 1u);

  exec("DELETE FROM events; DELETE FROM stream_heads");
  EXPECT_EQ(append("s"), 1u);
  EXPECT_EQ(run(store_->verify_chain("s")).value(), 1u);
}

}  // namespace
}  // namespace kavo::events::store::testing
