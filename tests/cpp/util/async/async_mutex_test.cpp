/*
 * Exercises the coroutine mutex and its keyed variant on a single-threaded runtime. Detached tasks
 * take a lock, record their turn and yield while holding it, so that a second holder would have a
 * chance to show itself. The tests then compare the recorded order. Since everything runs on one
 * thread, the shared counter and logs need no locking of their own.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "test_support.hpp"
#include "util/async/async_mutex.hpp"
#include "util/async/runtime.hpp"

namespace kavo::util {
namespace {

using namespace std::chrono_literals;
using testing::within;

// Waiting on an expired timer still suspends, which lets other ready coroutines run.
asio::awaitable<void> yield_once() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
  co_await timer.async_wait(asio::use_awaitable);
}

// Tasks now inside the mutex; each one restores it before its guard is released.
int holders = 0;

asio::awaitable<void> take_and_record(AsyncMutex& mutex, std::vector<int>& order, int index) {
  auto guard = co_await mutex.lock();
  order.push_back(index);
  EXPECT_EQ(++holders, 1) << "two holders at once";
  // Give the others a chance to barge in while this one holds the mutex.
  co_await yield_once();
  co_await yield_once();
  --holders;
}

TEST(AsyncMutex, LockersGetTheMutexInArrivalOrderAndCancelledOnesGiveUpTheirPlace) {
  CurrentThreadRuntime runtime;
  AsyncMutex mutex;
  std::vector<int> order;
  runtime.block_on([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto held = co_await mutex.lock();
    // The mutex is not recursive: try_lock fails even on the thread that holds it.
    EXPECT_FALSE(mutex.try_lock().owns_lock());
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(executor, take_and_record(mutex, order, i), asio::detached);
      // Lets the new task reach lock() and queue before the next is spawned, which fixes the
      // arrival order.
      co_await yield_once();
    }
    // A locker that gives up while it waits must not take a turn later.
    asio::steady_timer timer(executor, 1ms);
    // The mutex is held throughout, so the timer (index 1) wins and the pending lock is cancelled.
    auto raced = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    asio::co_spawn(executor, take_and_record(mutex, order, 5), asio::detached);
    co_await yield_once();
    held.unlock();
    // Queues behind tasks 0 to 5, so getting the mutex means all six have recorded their turn.
    auto last = co_await within(5s, mutex.lock());
    EXPECT_TRUE(last.owns_lock());
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

// The key and name are taken by value, so the detached task owns them after the spawning
// expression ends.
asio::awaitable<void> hold_key(KeyedAsyncMutex& keyed, std::string key,
                               std::vector<std::string>& log, std::string name) {
  auto guard = co_await keyed.lock(std::move(key));
  log.push_back(name + "+");
  co_await yield_once();
  co_await yield_once();
  log.push_back(name + "-");
}

TEST(KeyedAsyncMutex, SerialisesOneKeyOnlyAndDropsEntriesWithTheirLastUser) {
  CurrentThreadRuntime runtime;
  KeyedAsyncMutex keyed;
  std::vector<std::string> log;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, hold_key(keyed, "a", log, "a1"), asio::detached);
    asio::co_spawn(executor, hold_key(keyed, "a", log, "a2"), asio::detached);
    asio::co_spawn(executor, hold_key(keyed, "b", log, "b1"), asio::detached);
    co_await yield_once();
    // Two entries for three tasks: a1 and a2 share key "a".
    EXPECT_EQ(keyed.size(), 2u);
    // Bounded, so an entry that is never dropped fails the check below instead of hanging the
    // test.
    for (int i = 0; i < 20 && keyed.size() > 0; ++i) co_await yield_once();
  }());
  EXPECT_EQ(keyed.size(), 0u);
  auto position = [&](const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) - log.begin();
  };
  // a2 starts only after a1 has ended; b1 runs meanwhile.
  EXPECT_LT(position("a1-"), position("a2+"));
  EXPECT_LT(position("b1+"), position("a1-"));
}

}  // namespace
}  // namespace kavo::util
