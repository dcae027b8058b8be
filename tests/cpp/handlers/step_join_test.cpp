/*
 * Checks what joining a spawned step task yields and how long cancelling a group of tasks may
 * take. Each test drives a coroutine through block_on, and that coroutine spawns the tasks on the
 * executor it runs on itself. The small task coroutines at the top stand for the ways a step can
 * end: by exception, by error text or with a result.
 */
#include "handlers/step_join.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async/runtime.hpp"

namespace kavo::handlers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  // Waiting with plain use_awaitable turns a cancelled wait into an exception, which is what ends
  // a sleeping task early.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<StepOutcome> throws() {
  // The co_await also makes this function a coroutine; without it the exception would leave the
  // call c.task() itself and never reach the join.
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}

asio::awaitable<StepOutcome> fails() {
  co_await sleep_for(1ms);
  co_return std::unexpected(std::string("[s] failed"));
}

asio::awaitable<StepOutcome> succeeds() {
  co_return runtime::StepResult{"s", "tool:t", "out", 1, true};
}

TEST(StepJoinTest, JoinGivesTheOutcomeOrThePanicText) {
  util::CurrentThreadRuntime rt;
  struct Case {
    const char* name;
    // A function pointer, not an awaitable: awaitables can only be moved, while the case list is
    // copied from its initializer and read as const.
    asio::awaitable<StepOutcome> (*task)();
    StepOutcome want;
  };
  const std::vector<Case> cases = {
      {"throws", throws, std::unexpected(std::string("step task panicked: boom"))},
      {"error text", fails, std::unexpected(std::string("[s] failed"))},
      {"result", succeeds, runtime::StepResult{"s", "tool:t", "out", 1, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = rt.block_on([&]() -> asio::awaitable<StepOutcome> {
      auto handle = StepTaskHandle::spawn(co_await asio::this_coro::executor, c.task());
      co_return co_await handle.join();
    }());
    EXPECT_EQ(outcome, c.want);
  }
}

TEST(StepJoinTest, CancelAndAwaitStopsWaitingAtItsBudget) {
  util::CurrentThreadRuntime rt;
  auto outcome = rt.block_on([&]() -> asio::awaitable<std::vector<bool>> {
    auto executor = co_await asio::this_coro::executor;
    // The task lambdas below must capture nothing, since their closures die with the push_back
    // statement while the coroutines run on.
    std::vector<StepTaskHandle> handles;
    // Stops at the cancellation.
    handles.push_back(StepTaskHandle::spawn(executor, []() -> asio::awaitable<StepOutcome> {
      co_await sleep_for(60s);
      co_return runtime::StepResult{};
    }()));
    // Will not be stopped: the abort must not wait for it past its budget.
    handles.push_back(StepTaskHandle::spawn(executor, []() -> asio::awaitable<StepOutcome> {
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      co_await sleep_for(60s);
      co_return runtime::StepResult{};
    }()));
    co_await cancel_and_await(handles, 200ms);
    std::vector<bool> ended;
    // A zero wait only asks whether the task has ended by now: true for the cancelled sleeper,
    // false for the one that ignores cancellation.
    for (auto& handle : handles) ended.push_back(co_await handle.wait_for(0s));
    co_return ended;
  }());
  EXPECT_EQ(outcome, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kavo::handlers
