/*
 * Drives a bounded queue through immediate, coroutine and thread-blocking receives. The first
 * tests use small fixed inputs to check capacity, order, closing and timeouts. The race tests then
 * set a producer thread against a consumer coroutine whose receives are cut short by timers; two
 * adapters give both kinds of timed receive one result shape, so the same loop judges them on
 * either runtime. The last test destroys a runtime under a suspended receiver and uses the queue
 * again afterwards.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "util/async/runtime.hpp"
#include "util/async/bounded_queue.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::util {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::within;

TEST(BoundedQueue, FullQueueRefusesUntilItIsRead) {
  // With room for 2, the refused 3 must leave no trace: reading 1 frees a slot for 4, which then
  // comes out after 2.
  BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.try_put(1));
  EXPECT_TRUE(queue.try_put(2));
  EXPECT_EQ(queue.try_put(3).error(), PutError::full);
  EXPECT_EQ(queue.try_recv().value(), 1);
  EXPECT_TRUE(queue.try_put(4));
  EXPECT_EQ(queue.try_recv().value(), 2);
  EXPECT_EQ(queue.try_recv().value(), 4);
  EXPECT_EQ(queue.try_recv().error(), RecvError::empty);
}

// Every way of receiving drains a closed queue first, then reports closed.
TEST(BoundedQueue, ClosedQueueYieldsWhatItHoldsThenReportsClosed) {
  enum class Way { try_recv, recv, recv_for, blocking };
  for (Way way : {Way::try_recv, Way::recv, Way::recv_for, Way::blocking}) {
    SCOPED_TRACE(static_cast<int>(way));
    auto queue = std::make_shared<BoundedQueue<std::string>>(4);
    ASSERT_TRUE(queue->try_put("a"));
    ASSERT_TRUE(queue->try_put("b"));
    queue->close();
    EXPECT_EQ(queue->try_put("c").error(), PutError::closed);
    // The producer's handle goes; the consumer's keeps the items.
    std::weak_ptr<BoundedQueue<std::string>> producer = queue;
    // The lock must come before the reset: once the last strong owner is gone, the weak pointer
    // yields null.
    auto consumer = producer.lock();
    queue.reset();

    CurrentThreadRuntime runtime;
    std::vector<std::string> got;
    bool closed_reported = false;
    // Three rounds for two items: the first two collect a and b, and the third must find the queue
    // closed.
    for (int i = 0; i < 3; ++i) {
      std::optional<std::string> item;
      switch (way) {
        case Way::try_recv: {
          auto r = consumer->try_recv();
          if (r)
            item = *r;
          else
            closed_reported = r.error() == RecvError::closed;
          break;
        }
        case Way::recv:
          item = runtime.block_on(within(5s, consumer->recv()));
          // recv returns an optional without an error code, so an empty result is the sign of
          // closing. This is assigned in each round, and the last one decides.
          closed_reported = !item;
          break;
        case Way::recv_for: {
          auto r = runtime.block_on(consumer->recv_for(5s));
          if (r)
            item = *r;
          else
            closed_reported = r.error() == RecvError::closed;
          break;
        }
        case Way::blocking: {
          auto r = consumer->recv_blocking_for(5s);
          if (r)
            item = *r;
          else
            closed_reported = r.error() == RecvError::closed;
          break;
        }
      }
      if (item) got.push_back(*item);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(closed_reported);
  }
}

TEST(BoundedQueue, WaitingReceiversWakeOnPutAndGiveUpOnTimeout) {
  auto queue = std::make_shared<BoundedQueue<int>>(4);
  EXPECT_EQ(queue->recv_blocking_for(10ms).error(), RecvError::timed_out);
  CurrentThreadRuntime runtime;
  EXPECT_EQ(runtime.block_on(queue->recv_for(10ms)).error(), RecvError::timed_out);

  // The sleeps let each receiver start waiting before its item comes. If a receiver is late, the
  // item is queued and the values still match: 5 for the coroutine, 6 for the blocking call.
  std::thread producer([queue] {
    std::this_thread::sleep_for(20ms);
    (void)queue->try_put(5);
    std::this_thread::sleep_for(20ms);
    (void)queue->try_put(6);
  });
  EXPECT_EQ(runtime.block_on(within(5s, queue->recv())), 5);
  EXPECT_EQ(queue->recv_blocking_for(5s).value(), 6);
  producer.join();
}

// A producer thread puts numbered items while the consumer keeps racing a
// receive against a short timer; every item must arrive once, in order.
template <typename Receive>
void expect_race_loses_nothing(auto& runtime, Receive receive_or_timeout) {
  constexpr int kItems = 3000;
  // Only 8 of the 3000 items fit at once, so a put can fail; i advances on success alone, and a
  // refused number is tried again.
  auto queue = std::make_shared<BoundedQueue<int>>(8);
  std::thread producer([queue] {
    std::mt19937 random(7);
    for (int i = 0; i < kItems;) {
      if (queue->try_put(i)) {
        ++i;
      }
      if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 150));
      // Now and then the queue runs dry for a while, so the consumer's timers
      // win, however slow the build.
      if (i % 100 == 0) {
        while (queue->size() > 0) std::this_thread::sleep_for(50us);
        // 2 ms outlasts the consumer's longest wait of 119 microseconds. As i has already
        // advanced, the pause follows items 99, 199 and so on up to 2999.
        std::this_thread::sleep_for(2ms);
      }
    }
    // The consumer leaves its loop only on a closed and drained queue; without the close it would
    // collect timeouts for ever.
    queue->close();
  });
  // The coroutine reaches its captures through the lambda object, a temporary that lives to the
  // end of this statement; block_on has finished the coroutine by then.
  auto [received, timeouts] =
      runtime.block_on([&]() -> asio::awaitable<std::pair<std::vector<int>, int>> {
        std::vector<int> got;
        int lost_races = 0;
        std::mt19937 random(11);
        for (;;) {
          auto wait = std::chrono::microseconds(random() % 120);
          // The outer optional tells who won, the inner one what was received: nullopt means try
          // again, an engaged outer with an empty inner means closed, and both engaged carry an
          // item.
          std::optional<std::optional<int>> outcome = co_await receive_or_timeout(*queue, wait);
          if (!outcome) {
            ++lost_races;
            continue;
          }
          if (!*outcome) break;  // closed and drained
          got.push_back(**outcome);
        }
        co_return std::pair{got, lost_races};
      }());
  producer.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kItems)) << timeouts << " timer wins";
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(received[i], i);
  EXPECT_GT(timeouts, 0) << "the timer never won, so the race was not exercised";
}

// nullopt: the timer won; otherwise recv's own result.
asio::awaitable<std::optional<std::optional<int>>> recv_or_timer(BoundedQueue<int>& queue,
                                                                 std::chrono::microseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // The operator cancels the loser when one side completes. A receive that took an item and was
  // then cancelled would leave a gap in the numbers, which the caller's checks would catch.
  auto outcome = co_await (queue.recv() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(outcome);
}

asio::awaitable<std::optional<std::optional<int>>> recv_for(BoundedQueue<int>& queue,
                                                            std::chrono::microseconds wait) {
  auto outcome = co_await queue.recv_for(wait);
  if (outcome) co_return std::optional<int>(*outcome);
  // The outer optional is engaged here, with nothing inside. A plain nullopt would count as a
  // timer win and keep the consumer looping.
  if (outcome.error() == RecvError::closed) co_return std::optional<int>();
  co_return std::nullopt;
}

TEST(BoundedQueue, ReceiveRacedAgainstTimerLosesNothingOnTheCurrentThreadRuntime) {
  CurrentThreadRuntime runtime;
  expect_race_loses_nothing(runtime, recv_or_timer);
  expect_race_loses_nothing(runtime, recv_for);
}

TEST(BoundedQueue, ReceiveRacedAgainstTimerLosesNothingOnTheMultiThreadRuntime) {
  MultiThreadRuntime runtime(4);
  expect_race_loses_nothing(runtime, recv_or_timer);
  expect_race_loses_nothing(runtime, recv_for);
}

// The handle is taken by value, so the coroutine's frame owns a share of the queue and use_count
// shows whether the frame still exists.
asio::awaitable<void> receive_one(std::shared_ptr<BoundedQueue<int>> queue) {
  (void)co_await queue->recv();
}

// Tearing a runtime down destroys the coroutines still waiting on it, as it
// does its own pending operations; a later put must find nobody to wake.
TEST(BoundedQueue, RuntimeTornDownUnderAWaitingReceiverDestroysTheReceiver) {
  auto queue = std::make_shared<BoundedQueue<int>>(2);
  {
    CurrentThreadRuntime runtime;
    auto waiting = spawn(runtime.executor(), receive_one(queue));
    OneShot never;
    // Nobody sets this event; the 20 ms wait just keeps the runtime running so that the spawned
    // receiver can reach its own wait.
    EXPECT_FALSE(runtime.block_on(never.wait_for(20ms)));
    EXPECT_FALSE(waiting.finished());
    // One owner is this test, the other the suspended frame.
    EXPECT_EQ(queue.use_count(), 2);
  }
  EXPECT_EQ(queue.use_count(), 1) << "the waiting coroutine's frame should be gone";
  EXPECT_TRUE(queue->try_put(1));
  EXPECT_EQ(queue->try_recv().value(), 1);
}

}  // namespace
}  // namespace kavo::util
