/*
 * Tests a one-time signal and the handle of a spawned task. The signal is awaited from coroutines
 * and from a plain thread, with and without a time limit. The handle is joined for a task that
 * ends normally and for one that throws.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "test_support.hpp"
#include "util/async/runtime.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::util {
namespace {

using namespace std::chrono_literals;
using testing::within;

TEST(OneShot, WaitersResumeOnceSetAndTimedWaitsReportTimeouts) {
  CurrentThreadRuntime runtime;
  OneShot signal;
  EXPECT_FALSE(runtime.block_on(signal.wait_for(10ms)));
  EXPECT_FALSE(signal.wait_blocking_for(10ms));

  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    signal.set();
    signal.set();  // a second set changes nothing
  });
  runtime.block_on(within(5s, signal.wait()));
  setter.join();
  EXPECT_TRUE(signal.is_set());
  // Once set, the signal is seen even with no time to wait.
  EXPECT_TRUE(runtime.block_on(signal.wait_for(0ms)));
  EXPECT_TRUE(signal.wait_blocking_for(0ms));
}

// Spawned bodies are plain functions: a capturing lambda coroutine would
// outlive its captures.
asio::awaitable<void> wait_for_release(OneShot& release) {
  co_await release.wait();
}

asio::awaitable<void> fail_at_once() {
  throw std::runtime_error("task failed");
  // Never reached, but it makes this a coroutine, so the exception arises inside the task rather
  // than at the call.
  co_return;
}

TEST(JoinHandle, JoinWaitsForTheTaskAndKeepsItsFailure) {
  MultiThreadRuntime runtime(2);
  OneShot release;
  auto quiet = spawn(runtime.executor(), wait_for_release(release));
  auto failing = spawn(runtime.executor(), fail_at_once());
  // Cannot have finished, as its release is not set yet.
  EXPECT_FALSE(quiet.finished());
  release.set();
  runtime.block_on([&]() -> asio::awaitable<void> {
    co_await within(5s, quiet.join());
    // Joining a failed task does not rethrow; the exception is read from failure().
    co_await within(5s, failing.join());
  }());
  EXPECT_TRUE(quiet.finished());
  EXPECT_EQ(quiet.failure(), nullptr);
  EXPECT_NE(failing.failure(), nullptr);
}

}  // namespace
}  // namespace kavo::util
