#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "util/async/runtime.hpp"
#include "util/async/test_support.hpp"
#include "util/cancellation/cancellation_token.hpp"
#include "util/cancellation/timed_join.hpp"

namespace kavo::util {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> wait_then_count(CancellationToken token, int& woken) {
  co_await token.wait();
  ++woken;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(CancellationToken, CancellingAParentWakesTheWaitersOfEveryDescendant) {
  CurrentThreadRuntime rt;
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = parent.child();
  int woken = 0;
  std::vector<JoinHandle> waiters;
  for (const auto& token : {child, grandchild, grandchild}) {
    waiters.push_back(spawn(rt.executor(), wait_then_count(token, woken)));
  }
  rt.block_on(sleep_for(1ms));  // let the waiters start waiting
  EXPECT_EQ(woken, 0);

  // A child's cancel stays below it.
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  parent.cancel();
  parent.cancel();  // a second cancel is harmless
  rt.block_on(testing::within(5s, [&]() -> asio::awaitable<void> {
    for (const auto& w : waiters) co_await w.join();
  }()));
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(grandchild.is_cancelled());

  // A child made after the cancel starts cancelled, and its wait returns at once.
  CancellationToken late = child.child();
  EXPECT_TRUE(late.is_cancelled());
  rt.block_on(testing::within(5s, late.wait()));
}

TEST(JoinWithin, ReportsWhetherTheTaskEndedAndLeavesALateOneRunning) {
  CurrentThreadRuntime rt;
  CancellationToken never;
  JoinHandle stuck = spawn(rt.executor(), [](CancellationToken t) -> asio::awaitable<void> {
    co_await t.wait();
  }(never));
  JoinHandle quick = spawn(rt.executor(), sleep_for(1ms));
  EXPECT_TRUE(rt.block_on(testing::within(5s, join_within(quick, 5s))));
  EXPECT_FALSE(rt.block_on(testing::within(5s, join_within(stuck, 20ms))));
  EXPECT_FALSE(stuck.finished());
  // The abandoned join took nothing: the task still ends and can be joined.
  never.cancel();
  EXPECT_TRUE(rt.block_on(testing::within(5s, join_within(stuck, 5s))));
}

}  // namespace
}  // namespace kavo::util
