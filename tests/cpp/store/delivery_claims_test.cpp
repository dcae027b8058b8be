#include <gtest/gtest.h>
#include <stdlib.h>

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

// A taking does not wait for the disk, but leaves the connection as it found
// it: the events appended after it are synced as ever.
TEST_F(DeliveryClaimsTest, ATakingLeavesTheConnectionsSyncLevelAsItWas) {
  auto db = raw();
  for (const char* level : {"2", "3", "1", "0"}) {
    SCOPED_TRACE(level);
    ASSERT_TRUE(db.execute_batch((std::string("PRAGMA synchronous = ") + level).c_str()));
    auto taken = detail::take_delivery(db, "journal", std::string("e-") + level, 1);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    EXPECT_TRUE(*taken);
    auto now = db.prepare("PRAGMA synchronous");
    ASSERT_TRUE(now.has_value());
    ASSERT_TRUE(now->step().value_or(false));
    EXPECT_EQ(now->column_i64(0).value_or(-1), std::stoll(level));
  }
}

}  // namespace
}  // namespace kavo::events::store::testing
