/*
 * Verifies hash chains of event streams, intact and after rows are changed behind the store's
 * back. Events go in through the store, while raw SQL on the same file does the tampering. Each
 * row links to the hash of the one before it, and stream_heads records the last sequence and hash,
 * which exposes a missing tail. On success verify_chain returns the number of hashed events
 * checked, otherwise an error naming the first break.
 */
#include <functional>

#include "events/store/chain_hash.hpp"
#include "store_fixture.hpp"

namespace kavo::events::store::testing {
namespace {

class VerifyTest : public StoreFixture {
 public:
  // Three events on stream "s" (with another stream in between, which must not
  // matter); returns their ids and hashes in sequence order.
  void append_three() {
    for (int i = 0; i < 3; ++i) {
      Event event = make_event("s");
      append(event);
      append("noise");
      // The id is read from the same object that was appended, so it finds the stored row again
      // for its hash.
      ids_.push_back(event.id.to_string());
      hashes_.push_back(
          query_text("SELECT hash FROM events WHERE event_id = '" + ids_.back() + "'"));
    }
  }

  StoreResult<std::uint64_t> verify(const std::string& stream = "s") {
    return run(store_->verify_chain(stream));
  }

  // Parallel lists: index i belongs to sequence i + 1 of stream "s". They are filled before any
  // tampering, so they keep the original hashes.
  std::vector<std::string> ids_;
  std::vector<std::string> hashes_;
};

TEST_F(VerifyTest, IntactChainsVerify) {
  // A stream without rows or head is a valid chain of length zero.
  EXPECT_EQ(verify("nothing").value(), 0u);
  append_three();
  EXPECT_EQ(verify().value(), 3u);
  EXPECT_EQ(verify("noise").value(), 3u);
}

// Each kind of tampering is found with its own message.
TEST_F(VerifyTest, TamperingIsDetectedWithItsMessage) {
  struct Case {
    const char* name;
    // Runs after append_three, because it reads ids_ and hashes_.
    std::function<std::string(VerifyTest&)> tamper;  // returns the expected message
  };
  const Case cases[] = {
      {"changed data",
       [](VerifyTest& t) {
         // The events carry the default tag "c", so this edits the payload and leaves both hash
         // columns alone.
         t.exec("UPDATE events SET data = replace(data, '\"c\"', '\"x\"') WHERE event_id = '" +
                t.ids_[1] + "'");
         // Read back after the change, since the computed hash in the message covers the altered
         // data.
         const std::string data =
             t.query_text("SELECT data FROM events WHERE event_id = '" + t.ids_[1] + "'");
         return "Hash chain broken at event " + t.ids_[1] + ": hash mismatch (computed '" +
                chain_hash_v2(t.ids_[1], 2, data, t.hashes_[0]) + "', stored '" + t.hashes_[1] +
                "')";
       }},
      {"changed prev_hash",
       [](VerifyTest& t) {
         // The link is compared with the previous row's hash, so the message shows hashes_[1]
         // against the forged text.
         t.exec("UPDATE events SET prev_hash = 'forged' WHERE event_id = '" + t.ids_[2] + "'");
         return "Hash chain broken at event " + t.ids_[2] + ": prev_hash mismatch (expected '" +
                t.hashes_[1] + "', got 'forged')";
       }},
      {"changed sequence",
       [](VerifyTest& t) {
         // Sequence 4 keeps the row last and its link good; only the hash, which covers the
         // sequence, no longer fits.
         t.exec("UPDATE events SET sequence = 4 WHERE event_id = '" + t.ids_[2] + "'");
         const std::string data =
             t.query_text("SELECT data FROM events WHERE event_id = '" + t.ids_[2] + "'");
         return "Hash chain broken at event " + t.ids_[2] + ": hash mismatch (computed '" +
                chain_hash_v2(t.ids_[2], 4, data, t.hashes_[1]) + "', stored '" + t.hashes_[2] +
                "')";
       }},
      {"deleted middle row",
       [](VerifyTest& t) {
         // Row 3 now follows row 1, so its link should be hashes_[0] but still names the deleted
         // row's hash.
         t.exec("DELETE FROM events WHERE event_id = '" + t.ids_[1] + "'");
         return "Hash chain broken at event " + t.ids_[2] + ": prev_hash mismatch (expected '" +
                t.hashes_[0] + "', got '" + t.hashes_[1] + "')";
       }},
      {"deleted tail",
       [](VerifyTest& t) {
         // Rows 1 and 2 still form a good chain; only the head tells that 3 - 2 = 1 event is gone.
         t.exec("DELETE FROM events WHERE event_id = '" + t.ids_[2] + "'");
         return std::string(
             "Stream truncated: tail is sequence 2 but head records sequence 3 (missing 1 "
             "event(s))");
       }},
      {"deleted whole stream",
       [](VerifyTest& t) {
         // The head row stays behind. It is what sets this case apart from a stream that never
         // existed, which verifies as 0.
         t.exec("DELETE FROM events WHERE stream_id = 's'");
         return std::string(
             "Stream truncated: head records sequence 3 but no hashed events remain "
             "(whole-stream deletion)");
       }},
      {"altered head hash",
       [](VerifyTest& t) {
         // The sequences agree, so the count of missing events is 3 - 3 = 0, yet the differing
         // hash alone is enough to fail.
         t.exec("UPDATE stream_heads SET last_hash = 'x' WHERE stream_id = 's'");
         return std::string(
             "Stream truncated: tail is sequence 3 but head records sequence 3 (missing 0 "
             "event(s))");
       }},
      {"inserted row",
       [](VerifyTest& t) {
         // A copy of the second row, re-identified and given a fresh, self-consistent hash,
         // placed between the second and the third.
         const std::string id = util::Uuid::new_v4().to_string();
         const std::string data =
             t.query_text("SELECT data FROM events WHERE event_id = '" + t.ids_[1] + "'");
         // Moves the third row to 4 so that the copy can take sequence 3 and sort before it.
         t.exec("UPDATE events SET sequence = 4 WHERE event_id = '" + t.ids_[2] + "'");
         const std::string hash = chain_hash_v2(id, 3, data, t.hashes_[1]);
         t.exec(
             "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, "
             "source, prev_hash, hash) SELECT '" +
             id + "', stream_id, 3, timestamp, kind_tag, data, source, '" + t.hashes_[1] + "', '" +
             hash + "' FROM events WHERE event_id = '" + t.ids_[1] + "'");
         // The copy itself passes. The row after it still links to hashes_[1], and that is
         // reported ahead of the hash its new sequence would also break.
         return "Hash chain broken at event " + t.ids_[2] + ": prev_hash mismatch (expected '" +
                hash + "', got '" + t.hashes_[1] + "')";
       }},
      {"hash emptied after the chain began",
       [](VerifyTest& t) {
         // An empty hash is exempt only before the first hashed row; here row 1 is hashed, so row
         // 2 is checked like any other.
         t.exec("UPDATE events SET hash = '' WHERE event_id = '" + t.ids_[1] + "'");
         const std::string data =
             t.query_text("SELECT data FROM events WHERE event_id = '" + t.ids_[1] + "'");
         return "Hash chain broken at event " + t.ids_[1] + ": hash mismatch (computed '" +
                chain_hash_v2(t.ids_[1], 2, data, t.hashes_[0]) + "', stored '')";
       }},
      {"first row emptied to pass as older than the chain",
       [](VerifyTest& t) {
         t.exec("UPDATE events SET hash = '' WHERE event_id = '" + t.ids_[0] + "'");
         // The first row is exempt, so the second now links to nothing checked.
         return "Hash chain broken at event " + t.ids_[1] +
                ": prev_hash mismatch (expected '', "
                "got '" +
                t.hashes_[0] + "')";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied so that each case starts again with sequences 1 to 3, which the
    // expected messages rely on.
    exec("DELETE FROM events; DELETE FROM stream_heads;");
    ids_.clear();
    hashes_.clear();
    append_three();
    const std::string expected = c.tamper(*this);
    auto verified = verify();
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().kind(), StoreError::Kind::Connection);
    EXPECT_EQ(verified.error().message(), "connection error: " + expected);
    // Damage to "s" must not affect the stream interleaved with it.
    EXPECT_EQ(verify("noise").value_or(0), 3u);
  }
}

// Rows older than the chain (empty hash) are exempt until the first hashed row;
// a non-v2 hash is checked in the legacy form.
TEST_F(VerifyTest, LegacyRowsAreExemptAndLegacyHashesVerify) {
  for (int i = 0; i < 2; ++i) append("s");
  // Makes the two rows look older than the chain: no hashes, no links and no head.
  exec("UPDATE events SET hash = '', prev_hash = ''; DELETE FROM stream_heads;");
  EXPECT_EQ(verify().value(), 0u);
  for (int i = 0; i < 3; ++i) append("s");
  // The first hashed row takes sequence 3 after the two old ones and starts the chain with an
  // empty link.
  EXPECT_EQ(query_text("SELECT prev_hash FROM events WHERE sequence = 3"), "");
  // Counts the three hashed rows, not all five.
  EXPECT_EQ(verify().value(), 3u);

  exec("DELETE FROM events; DELETE FROM stream_heads;");
  Event event = make_event("s");
  append(event);
  const std::string id = event.id.to_string();
  const std::string data = query_text("SELECT data FROM events");
  // The legacy form takes no sequence, only id, data and previous hash, which is empty for a first
  // row.
  const std::string legacy = chain_hash_legacy(id, data, "");
  // The head must change with the row, or the tail hash would differ from it and be reported as
  // truncation.
  exec("UPDATE events SET hash = '" + legacy + "'; UPDATE stream_heads SET last_hash = '" + legacy +
       "'");
  EXPECT_EQ(verify().value(), 1u);
}

}  // namespace
}  // namespace kavo::events::store::testing
