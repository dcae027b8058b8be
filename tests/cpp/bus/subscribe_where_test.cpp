/*
 * Checks which events the bus lets into a filtered subscription. Events arrive in two ways:
 * publish, a coroutine that block_on runs to its end, and deliver_from_store, a plain call that
 * stands for a row written elsewhere. Once the events are sent, the tests drain the queues with
 * try_recv, which ends the loop when nothing is left, and compare what came out and in which
 * order.
 */
#include <gtest/gtest.h>

#include <memory>

#include "events/bus.hpp"
#include "fake_store.hpp"
#include "util/async/runtime.hpp"

namespace kavo::events {
namespace {

using testing::FakeStore;

TEST(SubscribeWhere, RefusedEventsNeverTakeAPlaceInTheQueue) {
  util::CurrentThreadRuntime runtime;
  auto store = std::make_shared<FakeStore>();
  auto bus = std::make_shared<EventBus>(store);
  // The loop sends 200 refused events, 101 of them before "a" and 99 between "a" and "b". If
  // refused events used up places, a queue of 2 could not still hold both accepted ones at the
  // end.
  auto wanted =
      bus->subscribe_where([](const Event& e) { return e.kind.is<StepSkipped>(); }, /*capacity=*/2);

  // Far more refused events than the queue holds, published and delivered,
  // around the two it accepts.
  for (int i = 0; i < 100; ++i) {
    auto published =
        runtime.block_on(bus->publish(Event::create("s", WorkflowCompleted{true}, "test")));
    ASSERT_TRUE(published);
    if (i == 50) {
      ASSERT_TRUE(runtime.block_on(bus->publish(Event::create("s", StepSkipped{"a", "r"}, "t"))));
    }
    bus->deliver_from_store(
        std::make_shared<const Event>(Event::create("s", WorkflowCompleted{false}, "other")));
  }
  bus->deliver_from_store(
      std::make_shared<const Event>(Event::create("s", StepSkipped{"b", "r"}, "other")));

  // The result of get_if is used unchecked, which relies on the predicate having let in nothing
  // but StepSkipped.
  std::vector<std::string> got;
  while (auto next = wanted.try_recv()) got.push_back((*next)->kind.get_if<StepSkipped>()->step_id);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(SubscribeWhere, ADroppedSubscriptionsPredicateIsNotAskedAgain) {
  util::CurrentThreadRuntime runtime;
  auto bus = std::make_shared<EventBus>(std::make_shared<FakeStore>());
  // Shared with the predicate, so the count can still be read after the subscription is gone.
  auto asked = std::make_shared<int>(0);
  {
    auto dropped = bus->subscribe_where([asked](const Event&) {
      ++*asked;
      return true;
    });
    ASSERT_TRUE(runtime.block_on(bus->publish(Event::create("s", WorkflowCompleted{true}, "t"))));
  }
  // The first publish, inside the scope, accounts for the single call; this one comes after the
  // subscription's end and must add none.
  ASSERT_TRUE(runtime.block_on(bus->publish(Event::create("s", WorkflowCompleted{true}, "t"))));
  EXPECT_EQ(*asked, 1);
}

// Another process's rows reach every subscriber but those of this process's
// own events; what this process publishes, and what it takes over, reaches all.
TEST(SubscribeWhere, OwnSubscriptionsNeverSeeAnotherProcesssRows) {
  util::CurrentThreadRuntime runtime;
  auto bus = std::make_shared<EventBus>(std::make_shared<FakeStore>());
  auto any = [](const Event&) { return true; };
  auto own = bus->subscribe_own_where(any);
  auto all = bus->subscribe_where(any);
  ASSERT_TRUE(
      runtime.block_on(bus->publish(Event::create("published", WorkflowCompleted{true}, "t"))));
  bus->deliver_from_store(
      std::make_shared<const Event>(Event::create("foreign", WorkflowCompleted{true}, "other")));
  bus->deliver_from_store(
      std::make_shared<const Event>(Event::create("taken", WorkflowCompleted{true}, "other")),
      Delivery::TakenOver);
  // Draining empties the queue, so each subscription can be checked only once.
  auto streams = [](Subscription& subscription) {
    std::vector<std::string> got;
    while (auto next = subscription.try_recv()) got.push_back((*next)->stream_id);
    return got;
  };
  EXPECT_EQ(streams(own), (std::vector<std::string>{"published", "taken"}));
  EXPECT_EQ(streams(all), (std::vector<std::string>{"published", "foreign", "taken"}));
}

}  // namespace
}  // namespace kavo::events
