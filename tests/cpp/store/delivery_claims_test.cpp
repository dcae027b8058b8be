#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "events/store/busy.hpp"
#include "events/store/sqlite_store_work.hpp"
#include "store_fixture.hpp"

namespace kavo::events::store::testing {
namespace {

class DeliveryClaimsTest : public StoreFixture {};

// Takings in order, each by a handle of its own process: the log's own
// (`store_`) or a second one opened on the same file, as another process does.
TEST_F(DeliveryClaimsTest, OneTakingPerOutputAndEventWhoeverAsks) {
  auto opened = open_store(StoreBackend::Sqlite{path_});
  ASSERT_TRUE(opened.has_value());
  EventStorePtr other = std::move(*opened);
  struct Case {
    const char* what;
    bool by_other;
    const char* output;
    const char* event;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"first taking", false, "journal", "e1", true},
      {"the same process again", false, "journal", "e1", false},
      {"another process", true, "journal", "e1", false},
      {"another output of that event", true, "hook", "e1", true},
      {"another event of that output", true, "journal", "e2", true},
      {"names are exact", false, "Journal", "e2", true},
  };
  for (const auto& c : cases) {
    auto& by = c.by_other ? other : store_;
    auto taken = run(by->take_delivery(c.output, c.event));
    ASSERT_TRUE(taken.has_value()) << c.what << ": " << taken.error().message();
    EXPECT_EQ(*taken, c.taken) << c.what;
  }
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM delivery_claims"), "4");

  // Kept across opens: a delivery once taken is never made again.
  other.reset();
  store_.reset();
  auto reopened = open_store(StoreBackend::Sqlite{path_});
  ASSERT_TRUE(reopened.has_value());
  auto again = run((*reopened)->take_delivery("journal", "e1"));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

// A file made before deliveries were taken gets the table when it is opened
// for writing.
TEST_F(DeliveryClaimsTest, AnOlderFileGetsTheTable) {
  store_.reset();
  exec("DROP TABLE delivery_claims");
  auto opened = open_store(StoreBackend::Sqlite{path_});
  ASSERT_TRUE(opened.has_value());
  auto taken = run((*opened)->take_delivery("journal", "e1"));
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_TRUE(*taken);
}

// A process that comes to an event whose delivery is taken skips it without
// waiting for the writers; a free one waits for the lock like any write, and
// a lock held past the busy timeout is an error, which leaves the delivery
// to be made.
TEST_F(DeliveryClaimsTest, ATakenDeliveryIsToldWithoutTheWriteLock) {
  ASSERT_TRUE(run(store_->take_delivery("journal", "e1")).value_or(false));
  ::setenv("KAVO_STORE_BUSY_TIMEOUT_MS", "50", 1);
  auto opened = open_store(StoreBackend::Sqlite{path_});
  ::unsetenv("KAVO_STORE_BUSY_TIMEOUT_MS");
  ASSERT_TRUE(opened.has_value());
  auto holder = raw();
  ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE"));
  auto taken = run((*opened)->take_delivery("journal", "e1"));
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_FALSE(*taken);
  auto free = run((*opened)->take_delivery("journal", "e2"));
  ASSERT_FALSE(free.has_value());
  EXPECT_TRUE(is_busy(free.error())) << free.error().message();
  ASSERT_TRUE(holder.execute_batch("ROLLBACK"));
}

// A taking does not wait for the disk, each time it is made, but leaves the
// connection as it found it: the events appended after it are synced as ever.
// The level the insert runs under is noted by a trigger.
TEST_F(DeliveryClaimsTest, ATakingLeavesTheConnectionsSyncLevelAsItWas) {
  exec(
      "CREATE TABLE seen_levels (level INTEGER);"
      "CREATE TRIGGER note_level BEFORE INSERT ON delivery_claims "
      "BEGIN INSERT INTO seen_levels SELECT synchronous FROM pragma_synchronous; END;");
  auto db = raw();
  struct Case {
    const char* level;
    const char* during;  // the level of the taking's insert
  };
  const std::vector<Case> cases = {{"2", "1"}, {"3", "1"}, {"2", "1"}, {"1", "1"}, {"0", "0"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.level);
    ASSERT_TRUE(db.execute_batch((std::string("PRAGMA synchronous = ") + c.level).c_str()));
    ASSERT_TRUE(db.execute_batch("DELETE FROM seen_levels"));
    auto taken = detail::take_delivery(db, "journal", "e" + std::to_string(i), 1);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    EXPECT_TRUE(*taken);
    EXPECT_EQ(query_text("SELECT group_concat(level) FROM seen_levels"), c.during);
    auto now = db.prepare("PRAGMA synchronous");
    ASSERT_TRUE(now.has_value());
    ASSERT_TRUE(now->step().value_or(false));
    EXPECT_EQ(now->column_i64(0).value_or(-1), std::stoll(c.level));
  }
}

// Another process may note the delivery between the taking's look and its
// insert (a trigger plays it here): the insert then adds nothing, and is done.
// Run again, it would be a second write, which may wait out the other's lock
// and come back refused, and a refused taking is delivered as if alone.
TEST_F(DeliveryClaimsTest, AnInsertThatAddedNothingIsNotRunAgain) {
  exec(
      "CREATE TABLE insert_runs (n INTEGER);"
      "CREATE TRIGGER count_runs BEFORE INSERT ON delivery_claims WHEN NEW.claimed_at <> 0 "
      "BEGIN INSERT INTO insert_runs VALUES (1); END;"
      "CREATE TRIGGER other_first BEFORE INSERT ON delivery_claims WHEN NEW.claimed_at <> 0 "
      "BEGIN INSERT OR IGNORE INTO delivery_claims (output, event_id, claimed_at) "
      "VALUES (NEW.output, NEW.event_id, 0); END;");
  auto db = raw();
  auto taken = detail::take_delivery(db, "journal", "e1", 5);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_FALSE(*taken);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM insert_runs"), "1");
  EXPECT_EQ(query_text("SELECT claimed_at FROM delivery_claims WHERE event_id = 'e1'"), "0");
}

}  // namespace
}  // namespace kavo::events::store::testing
