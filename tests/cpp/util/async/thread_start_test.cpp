// Work that meets a refused thread start (the limit on processes counts
// threads): the process goes on, the work waits for a live thread or fails
// its caller, and nothing stays queued for a thread that never came.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "refused_thread_starts.hpp"
#include "terminal/pipe_terminal.hpp"
#include "test_support.hpp"
#include "util/async/blocking.hpp"
#include "util/async/runtime.hpp"
#include "util/terminal/line_reader.hpp"

namespace kavo::util {
namespace {

using namespace std::chrono_literals;
using kavo::testing::RefusedThreadStarts;
using testing::Gate;
using testing::within;

constexpr const char* kRefusedWork =
    "cannot start a thread for blocking work: Resource temporarily unavailable";

// What a call on the runtime got back: its result, or the text it failed with.
asio::awaitable<std::string> call_blocking(std::shared_ptr<int> held, std::atomic<int>& ran) {
  try {
    co_await blocking([held, &ran] { ++ran; });
    co_return "ran";
  } catch (const std::system_error& error) {
    co_return error.what();
  }
}

TEST(ThreadStarts, BlockingWorkWithNoThreadFailsItsCallerAndStoreWorkStillRuns) {
  MultiThreadRuntime runtime(2);  // a server's workers, started before the limit
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran = 0;
  constexpr int kCalls = 8;
  std::vector<std::string> outcomes(kCalls);
  int store_result = 0;
  {
    RefusedThreadStarts refused;
    std::vector<JoinHandle> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back(spawn(runtime.executor(),
                            [](std::string& out, std::shared_ptr<int> held,
                               std::atomic<int>& ran) -> asio::awaitable<void> {
                              out = co_await call_blocking(std::move(held), ran);
                            }(outcomes[i], held, ran)));
    }
    SerialExecutor serial;
    store_result = runtime.block_on([&]() -> asio::awaitable<int> {
      for (auto& call : calls) co_await within(30s, call.join());
      // A serialiser's job (a store write) is never refused: it runs anyway.
      co_return co_await within(30s, blocking_on(serial, [] { return 42; }));
    }());
    EXPECT_GE(refused.refused(), kCalls);
  }
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, kRefusedWork);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(held.use_count(), 1) << "a refused job kept what it captured";
  EXPECT_EQ(store_result, 42);
  BlockingPool& pool = blocking_pool_of(runtime.context());
  EXPECT_EQ(pool.queued(), 0u);
  EXPECT_EQ(pool.thread_count(), 0u);
  // Once threads start again, so does the work.
  EXPECT_EQ(runtime.block_on(within(30s, call_blocking(held, ran))), "ran");
}

TEST(ThreadStarts, AJobThatGetsNoNewThreadWaitsForTheLiveOne) {
  BlockingPool pool;
  Gate gate;
  std::promise<std::thread::id> first_ran_on;
  ASSERT_TRUE(pool.submit([&] {
    first_ran_on.set_value(std::this_thread::get_id());
    gate.arrive_and_wait(30s);
  }));
  ASSERT_TRUE(gate.wait_for_arrivals(1, 30s));
  std::promise<std::thread::id> second_ran_on;
  {
    RefusedThreadStarts refused;
    auto submitted = pool.submit([&] { second_ran_on.set_value(std::this_thread::get_id()); });
    gate.open();  // opened in any case, so a failure never leaves the thread waiting
    ASSERT_TRUE(submitted) << "refused although a thread of the pool lives";
    EXPECT_EQ(refused.refused(), 1);
  }
  auto second = second_ran_on.get_future();
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(second.get(), first_ran_on.get_future().get());
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(ThreadStarts, ARuntimeGoesOnWithTheWorkersItGetsAndFailsWithNone) {
  {
    RefusedThreadStarts refused(1);
    auto runtime = MultiThreadRuntime::make(4);
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_EQ((*runtime)->block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
    EXPECT_EQ(refused.refused(), 1);
  }
  RefusedThreadStarts refused;
  auto runtime = MultiThreadRuntime::make(4);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error(),
            "failed to create async runtime: cannot start a worker thread of the async runtime: "
            "Resource temporarily unavailable");
}

// Prompts and the line stream would otherwise wait for a reader that never
// reads: the input reads as ended, and standard error says why.
TEST(ThreadStarts, InputThatNoThreadCanReadReadsAsEnded) {
  kavo::testing::PipeEnds keyboard;
  (void)write_all(keyboard.write, "yes\n");
  LineReader reader(keyboard.read);
  ::testing::internal::CaptureStderr();
  std::optional<std::string> prompt;
  {
    RefusedThreadStarts refused;
    prompt = reader.read_prompt_line_blocking();
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(prompt, std::nullopt);
  EXPECT_TRUE(reader.ended());
  CurrentThreadRuntime runtime;
  EXPECT_EQ(runtime.block_on(within(30s, reader.read_stream_line())), std::nullopt);
  EXPECT_EQ(said,
            "warning: cannot start a thread for reading input: Resource temporarily unavailable; "
            "none is read\n");
}

}  // namespace
}  // namespace kavo::util
