#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "util/async/blocking.hpp"
#include "util/async/runtime.hpp"

namespace kavo::util {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::Gate;
using testing::within;

TEST(Blocking, ResumesOnTheCallersThreadInTheCurrentThreadRuntime) {
  CurrentThreadRuntime runtime;
  const auto caller = std::this_thread::get_id();
  auto [pool_thread, resumed_on] =
      runtime.block_on([]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto ran_on = co_await blocking([] { return std::this_thread::get_id(); });
        co_return std::pair{ran_on, std::this_thread::get_id()};
      }());
  EXPECT_NE(pool_thread, caller);
  EXPECT_EQ(resumed_on, caller);
}

TEST(Blocking, ResumesOnTheCallersStrandInTheMultiThreadRuntime) {
  MultiThreadRuntime runtime(4);
  int on_strand = runtime.block_on([]() -> asio::awaitable<int> {
    int count = 0;
    for (int i = 0; i < 20; ++i) {
      co_await blocking([] { std::this_thread::sleep_for(100us); });
      auto executor = co_await asio::this_coro::executor;
      auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>();
      if (strand && strand->running_in_this_thread()) ++count;
    }
    co_return count;
  }());
  EXPECT_EQ(on_strand, 20);
}

TEST(Blocking, CarriesMoveOnlyResultsVoidAndExceptions) {
  CurrentThreadRuntime runtime;
  auto boxed = runtime.block_on(blocking([] { return std::make_unique<std::string>("kept"); }));
  ASSERT_TRUE(boxed);
  EXPECT_EQ(*boxed, "kept");

  int touched = 0;
  runtime.block_on(blocking([&touched] { touched = 7; }));
  EXPECT_EQ(touched, 7);

  EXPECT_THROW(runtime.block_on(blocking([]() -> int { throw std::runtime_error("job failed"); })),
               std::runtime_error);
}

asio::awaitable<void> wait_at_gate(Gate& gate, std::atomic<int>& finished) {
  bool opened = co_await blocking([&gate] { return gate.arrive_and_wait(60s); });
  if (opened) ++finished;
}

// A fixed pool smaller than the number of waiting jobs would deadlock here.
TEST(Blocking, HundredCallsWaitingOnOneLatchAllComplete) {
  constexpr int kCalls = 100;
  MultiThreadRuntime runtime(2);
  Gate gate;
  std::atomic<int> finished = 0;
  std::vector<JoinHandle> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(spawn(runtime.executor(), wait_at_gate(gate, finished)));
  }
  // The latch opens only once every call has started on its own thread.
  bool all_started = gate.wait_for_arrivals(kCalls, 30s);
  gate.open();  // opened in any case, so a failure never leaves threads behind
  EXPECT_TRUE(all_started) << "only " << gate.arrived() << " of " << kCalls << " calls started";
  runtime.block_on([&]() -> asio::awaitable<void> {
    for (auto& call : calls) co_await within(30s, call.join());
  }());
  EXPECT_EQ(finished.load(), kCalls);
}

TEST(Blocking, AbandonedCallerLeavesTheJobToRunToItsEnd) {
  Gate gate;
  auto stored = std::make_shared<std::atomic<bool>>(false);
  std::thread opener;
  {
    CurrentThreadRuntime runtime;
    auto winner = runtime.block_on([&]() -> asio::awaitable<std::size_t> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
      // The job owns its inputs: the text and the flag are moved into it.
      auto text = std::make_unique<std::string>("event");
      auto outcome = co_await (blocking([&gate, text = std::move(text), stored] {
                                 gate.arrive_and_wait(30s);
                                 stored->store(*text == "event");
                                 return std::string("result nobody reads");
                               }) ||
                               timer.async_wait(asio::use_awaitable));
      co_return outcome.index();
    }());
    EXPECT_EQ(winner, 1u) << "the timer should have won the race";
    EXPECT_FALSE(stored->load());
    opener = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      gate.open();
    });
    // Destroying the runtime waits for the job already handed to its pool.
  }
  opener.join();
  EXPECT_TRUE(stored->load());
}

TEST(Blocking, SerialExecutorRunsJobsOneAtATimeInSubmissionOrder) {
  BlockingPool pool;
  SerialExecutor serial;
  std::vector<int> order;
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  Gate done;
  constexpr int kJobs = 300;
  for (int i = 0; i < kJobs; ++i) {
    serial.submit(pool, [&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);  // unsynchronised on purpose: serial jobs never overlap
      inside.fetch_sub(1);
      if (i == kJobs - 1) done.open();
    });
  }
  ASSERT_TRUE(done.arrive_and_wait(30s));
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(order[i], i);

  CurrentThreadRuntime runtime;
  EXPECT_EQ(runtime.block_on(blocking_on(serial, [] { return 41 + 1; })), 42);
}

// A job submitted first runs right after the one running, ahead of those
// queued before it, and such jobs keep their own order.
TEST(Blocking, SerialExecutorRunsAJobSubmittedFirstAheadOfTheQueuedOnes) {
  BlockingPool pool;
  SerialExecutor serial;
  Gate running;
  std::vector<std::string> order;
  Gate done;
  serial.submit(pool, [&] {
    running.arrive_and_wait(30s);
    order.push_back("running");
  });
  ASSERT_TRUE(running.wait_for_arrivals(1, 30s));
  for (const char* name : {"queued 1", "queued 2"})
    serial.submit(pool, [&order, name] { order.push_back(name); });
  for (const char* name : {"first 1", "first 2"})
    serial.submit_first(pool, [&order, name] { order.push_back(name); });
  serial.submit(pool, [&] {
    order.push_back("last");
    done.open();
  });
  running.open();
  ASSERT_TRUE(done.arrive_and_wait(30s));
  EXPECT_EQ(order, (std::vector<std::string>{"running", "first 1", "first 2", "queued 1",
                                             "queued 2", "last"}));
  // Once the queue is worked off, a job submitted first runs as any other.
  CurrentThreadRuntime runtime;
  EXPECT_EQ(runtime.block_on(blocking_on_first(serial, [] { return 7; })), 7);
}

// A serialiser shared by two runtimes (one store used from both) works its
// queue off on the pool of the runtime that started draining it, so a job of
// one runtime may run on a thread of the other. The first runtime's end still
// waits for that job, which resumes (or releases) a caller of its context.
TEST(Blocking, ARuntimesEndWaitsForItsJobOnAnotherRuntimesPool) {
  SerialExecutor serial;
  Gate holding;
  CurrentThreadRuntime other;
  std::thread holder(
      [&] { other.block_on(blocking_on(serial, [&holding] { holding.arrive_and_wait(30s); })); });
  ASSERT_TRUE(holding.wait_for_arrivals(1, 30s));
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread opener;
  {
    MultiThreadRuntime mine(2);
    // The caller stops waiting (the timer wins while the serialiser is held);
    // its job stays queued behind the other runtime's.
    const auto winner = mine.block_on([&]() -> asio::awaitable<std::size_t> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      auto outcome = co_await (blocking_on(serial, [done] { done->store(true); }) ||
                               timer.async_wait(asio::use_awaitable));
      co_return outcome.index();
    }());
    EXPECT_EQ(winner, 1u);
    opener = std::thread([&holding] {
      std::this_thread::sleep_for(50ms);
      holding.open();
    });
  }
  EXPECT_TRUE(done->load()) << "the runtime ended before its job ran";
  opener.join();
  holder.join();
}

TEST(BlockingPool, GrowsOnDemandUpToItsLimitAndRetiresIdleThreads) {
  struct Case {
    std::size_t max_threads;
    int jobs;
    std::size_t expected_peak;
  };
  for (const Case& c : {Case{512, 24, 24}, Case{4, 24, 4}}) {
    BlockingPool pool({.max_threads = c.max_threads, .keep_alive = 50ms});
    Gate gate;
    std::atomic<int> finished = 0;
    for (int i = 0; i < c.jobs; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        gate.arrive_and_wait(30s);
        ++finished;
      }));
    }
    ASSERT_TRUE(gate.wait_for_arrivals(static_cast<int>(c.expected_peak), 30s));
    EXPECT_EQ(pool.thread_count(), c.expected_peak);
    gate.open();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((finished.load() < c.jobs || pool.thread_count() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(finished.load(), c.jobs);
    EXPECT_EQ(pool.thread_count(), 0u) << "idle threads should retire";
  }
}

}  // namespace
}  // namespace kavo::util
