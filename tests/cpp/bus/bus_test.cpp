/*
 * Drives the event bus over a fake store. Publishing appends the event first and then queues the
 * stored record for each matching subscriber, while deliver_from_store feeds in rows read back
 * from the store and skips ids this bus published recently. block_on finishes a publish before the
 * test goes on, so the queues can then be read without waiting.
 */
#include "events/bus.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_store.hpp"
#include "util/async/runtime.hpp"

namespace kavo::events {
namespace {

using testing::FakeStore;
using namespace std::chrono_literals;

Event workflow_event(std::optional<util::Uuid> correlation = std::nullopt) {
  Event event = Event::create("pipeline-main-1", WorkflowCompleted{true}, "test");
  if (correlation) event.with_correlation(*correlation);
  return event;
}

// Stops at the first failed try_recv, whether the queue is empty or closed, so it never waits.
std::vector<SharedEvent> drain(Subscription& subscription) {
  std::vector<SharedEvent> got;
  while (auto next = subscription.try_recv()) got.push_back(*next);
  return got;
}

class EventBusTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this helper but not the calling test, which runs on with the failure
  // recorded.
  void publish_ok(Event event) {
    auto published = runtime.block_on(bus->publish(std::move(event)));
    ASSERT_TRUE(published) << published.error().message();
  }

  util::CurrentThreadRuntime runtime;
  // Must stay declared before `bus`, because members are initialised in this order and the bus is
  // built from the store.
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(store);
};

TEST_F(EventBusTest, PublishReachesMatchingSubscribersWithOneSharedRecordAndItsSequence) {
  const auto wanted = util::Uuid::new_v4();
  auto all_a = bus->subscribe();
  auto all_b = bus->subscribe();
  auto correlated = bus->subscribe_correlation(wanted);
  auto other = bus->subscribe_correlation(util::Uuid::new_v4());

  publish_ok(workflow_event());
  publish_ok(workflow_event(wanted));

  auto a = drain(all_a);
  auto b = drain(all_b);
  auto c = drain(correlated);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(drain(other).empty());
  EXPECT_EQ(a[0].get(), b[0].get()) << "subscribers share one record, not copies";
  EXPECT_EQ(a[1].get(), c[0].get());
  EXPECT_EQ(a[0]->sequence, 1u) << "the stored sequence, not the 0 of a fresh event";
  EXPECT_EQ(a[1]->sequence, 2u);
  EXPECT_EQ(store->rows()[1], *a[1]);
}

TEST_F(EventBusTest, FullQueueKeepsTheFirstEventsAndMissesTheRest) {
  const auto correlation = util::Uuid::new_v4();
  struct Case {
    bool correlated;
    std::size_t kept;
  };
  for (Case c :
       {Case{false, SUBSCRIPTION_CAPACITY}, Case{true, CORRELATION_SUBSCRIPTION_CAPACITY}}) {
    SCOPED_TRACE(c.correlated);
    auto idle = c.correlated ? bus->subscribe_correlation(correlation) : bus->subscribe();
    // This subscriber is drained after each publish, so its queue never fills and it must see
    // every event.
    auto reader = bus->subscribe();
    std::size_t reader_got = 0;
    std::vector<util::Uuid> published;
    // Going 20 past the capacity leaves `idle` with the first `kept` events and without the last
    // 20.
    for (std::size_t i = 0; i < c.kept + 20; ++i) {
      Event event = workflow_event(correlation);
      published.push_back(event.id);
      publish_ok(std::move(event));
      reader_got += drain(reader).size();
    }
    EXPECT_EQ(reader_got, c.kept + 20) << "a full queue costs only its own subscriber";
    auto first = idle.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->id, published[0]);
    Event after_read = workflow_event(correlation);
    auto after_read_id = after_read.id;
    publish_ok(std::move(after_read));
    auto kept = drain(idle);
    ASSERT_EQ(kept.size(), c.kept);
    // Event 0 was read above, so slot i holds published event i + 1. The last slot is left out
    // here because the event published after that read took it.
    for (std::size_t i = 0; i + 1 < c.kept; ++i) EXPECT_EQ(kept[i]->id, published[i + 1]);
    EXPECT_EQ(kept.back()->id, after_read_id) << "a read makes room for the next event";
  }
}

TEST_F(EventBusTest, FailedAppendIsReturnedAndDeliversOrNotesNothing) {
  auto subscription = bus->subscribe();
  store->fail_appends = store::StoreError::connection("disk I/O error");
  Event event = workflow_event();
  // The copy keeps the id of the event moved into publish, so the later delivery tests that very
  // id.
  auto copy = std::make_shared<const Event>(event);
  auto published = runtime.block_on(bus->publish(std::move(event)));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(), "connection error: disk I/O error");
  EXPECT_EQ(subscription.try_recv().error(), util::RecvError::empty);
  bus->deliver_from_store(copy);
  EXPECT_EQ(drain(subscription).size(), 1u) << "the failed id must not have been noted";
}

TEST_F(EventBusTest, SubscriptionYieldsWhatItHoldsAfterTheBusIsGone) {
  auto subscription = bus->subscribe();
  for (int i = 0; i < 3; ++i) publish_ok(workflow_event());
  bus.reset();
  // Three events are queued and each of the three ways of reading takes one. Closed is reported
  // once the queue has run empty, not as soon as the bus is gone.
  EXPECT_TRUE(subscription.try_recv());
  EXPECT_TRUE(runtime.block_on(subscription.recv()).has_value());
  EXPECT_TRUE(subscription.recv_blocking_for(1s));
  EXPECT_EQ(subscription.try_recv().error(), util::RecvError::closed);
  EXPECT_EQ(runtime.block_on(subscription.recv()), std::nullopt);
}

TEST_F(EventBusTest, DeliverFromStoreSkipsTheLastPublishedIdsOnly) {
  auto subscription = bus->subscribe();
  std::vector<SharedEvent> published;
  // One publish more than the bus remembers pushes the first id out. Draining each time keeps the
  // subscriber's own queue from filling up and dropping events.
  for (std::size_t i = 0; i < SEEN_CAPACITY + 1; ++i) {
    publish_ok(workflow_event());
    published.push_back(drain(subscription).at(0));
  }
  bus->deliver_from_store(published[1]);  // among the last 8192
  bus->deliver_from_store(published.back());
  EXPECT_TRUE(drain(subscription).empty());
  bus->deliver_from_store(published[0]);  // the 8193rd most recent: evicted
  EXPECT_EQ(drain(subscription).size(), 1u);

  auto foreign = std::make_shared<const Event>(workflow_event());
  bus->deliver_from_store(foreign);
  bus->deliver_from_store(foreign);
  EXPECT_EQ(drain(subscription).size(), 2u) << "delivering records nothing";
}

// The watcher may read a row between the commit of its append and the moment
// publish notes the id; the row must not reach subscribers a second time.
TEST_F(EventBusTest, RowReadBackDuringItsOwnPublishIsNotDeliveredTwice) {
  auto subscription = bus->subscribe();
  std::vector<bool> refused_duplicate;
  // The hook runs inside the outer publish, after its row is stored. The inner publish fails on
  // the append and does not reach the hook again, which is why exactly one result is recorded.
  store->after_commit = [&](const Event& row) -> asio::awaitable<void> {
    // A second publish of the same id fails on the unique id and must not
    // clear the first publish's mark.
    auto again = co_await bus->publish(row);
    refused_duplicate.push_back(!again);
    bus->deliver_from_store(std::make_shared<const Event>(row));
  };
  publish_ok(workflow_event());
  // The hook refers to locals of this test while the store is a fixture member that outlives them,
  // so it is removed before they go.
  store->after_commit = nullptr;
  EXPECT_EQ(refused_duplicate, std::vector<bool>{true});
  EXPECT_EQ(drain(subscription).size(), 1u);
}

TEST_F(EventBusTest, DroppedSubscriptionIsSkippedAndOthersKeepReceiving) {
  auto first = bus->subscribe();
  // The optional lets the test end this subscription in the middle of its scope.
  std::optional<Subscription> dropped(bus->subscribe());
  dropped.reset();
  publish_ok(workflow_event());
  auto late = bus->subscribe();  // prunes the dropped entry
  publish_ok(workflow_event());
  EXPECT_EQ(drain(first).size(), 2u);
  EXPECT_EQ(drain(late).size(), 1u);
}

}  // namespace
}  // namespace kavo::events
