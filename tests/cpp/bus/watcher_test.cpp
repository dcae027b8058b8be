#include "events/store/watcher.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "fake_store.hpp"
#include "util/async_runtime.hpp"

namespace kavo::events::store {
namespace {

using events::testing::FakeStore;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Receives until nothing arrives for `quiet`.
asio::awaitable<std::vector<SharedEvent>> receive_until_quiet(Subscription& subscription,
                                                              std::chrono::milliseconds quiet) {
  std::vector<SharedEvent> got;
  while (auto next = co_await subscription.recv_for(quiet)) got.push_back(*next);
  co_return got;
}

class StoreWatcherTest : public ::testing::Test {
 protected:
  StoreWatcher start(WatcherSettings settings) {
    return StoreWatcher::start(runtime.executor(), store, bus, settings,
                               [this](std::uint64_t position) { started_at = position; });
  }

  // Rows added after this are the watcher's to deliver, however slow its start.
  asio::awaitable<void> until_started() {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!started_at && std::chrono::steady_clock::now() < limit) co_await sleep_for(2ms);
  }

  util::CurrentThreadRuntime runtime;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(store);
  std::optional<std::uint64_t> started_at;
};

TEST_F(StoreWatcherTest, DeliversRowsAppendedAfterItStartedOnceEachInOrder) {
  store->add_rows(3);  // history: never delivered
  auto subscription = bus->subscribe();
  auto watcher = start({.poll_interval = 10ms});
  auto got = runtime.block_on([&]() -> asio::awaitable<std::vector<SharedEvent>> {
    co_await until_started();
    store->add_rows(5);
    auto received = co_await receive_until_quiet(subscription, 150ms);
    co_await watcher.shutdown();
    co_return received;
  }());
  EXPECT_EQ(started_at, 3u);
  auto rows = store->rows();
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]->id, rows[3 + i].id);
}

TEST_F(StoreWatcherTest, PublishedEventsAreReceivedOnceWhileTheWatcherRuns) {
  auto subscription = bus->subscribe();
  auto watcher = start({.poll_interval = 0ms});
  auto got = runtime.block_on([&]() -> asio::awaitable<std::vector<SharedEvent>> {
    for (int i = 0; i < 50; ++i) {
      auto published =
          co_await bus->publish(Event::create("mine", WorkflowCompleted{true}, "test"));
      EXPECT_TRUE(published);
      co_await sleep_for(1ms);
    }
    auto received = co_await receive_until_quiet(subscription, 100ms);
    co_await watcher.shutdown();
    co_return received;
  }());
  EXPECT_EQ(got.size(), 50u);
}

// 5000 rows at once: sixteen full pages back to back, a pause, then the rest.
TEST_F(StoreWatcherTest, ReadsAtMostMaxFullPagesBackToBackThenPauses) {
  constexpr auto kPoll = 300ms;
  auto watcher = start({.poll_interval = kPoll, .page_size = 256, .max_full_pages = 16});
  runtime.block_on([&]() -> asio::awaitable<void> {
    co_await until_started();
    store->add_rows(5000);
    // Sixteen full pages, four more after the pause, and the empty read after the next one.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      const auto reads = store->reads();
      const auto first_full = std::find_if(
          reads.begin(), reads.end(), [](const FakeStore::Read& read) { return read.rows > 0; });
      if (reads.end() - first_full >= 21) break;
      co_await sleep_for(10ms);
    }
    co_await watcher.shutdown();
  }());
  std::vector<FakeStore::Read> reads;
  for (const auto& read : store->reads()) {
    if (read.rows > 0 || !reads.empty()) reads.push_back(read);
  }
  std::vector<std::size_t> sizes;
  for (const auto& read : reads) sizes.push_back(read.rows);
  std::vector<std::size_t> expected(16, 256);
  expected.insert(expected.end(), {256, 256, 256, 136, 0});
  ASSERT_GE(sizes.size(), expected.size());
  sizes.resize(expected.size());
  EXPECT_EQ(sizes, expected);
  for (std::size_t i = 1; i < 16; ++i) {
    EXPECT_LT(reads[i].at - reads[i - 1].at, kPoll / 2) << "full pages follow at once, read " << i;
  }
  EXPECT_GE(reads[16].at - reads[15].at, kPoll - 20ms) << "a pause follows the sixteenth page";
  EXPECT_LT(reads[17].at - reads[16].at, kPoll / 2);
}

TEST_F(StoreWatcherTest, FailingStartQueryIsRetriedAndNeverReplaysHistory) {
  store->add_rows(4);
  store->fail_max_global_seq_times = 3;
  auto subscription = bus->subscribe();
  auto watcher = start({.poll_interval = 10ms});
  auto got = runtime.block_on([&]() -> asio::awaitable<std::vector<SharedEvent>> {
    co_await until_started();
    store->add_rows(2);
    auto received = co_await receive_until_quiet(subscription, 150ms);
    co_await watcher.shutdown();
    co_return received;
  }());
  EXPECT_EQ(started_at, 4u);
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(StoreWatcherTest, StopIsHonouredWhileTheStartQueryKeepsFailing) {
  store->fail_max_global_seq_times = 1'000'000;
  auto watcher = start({.poll_interval = 20ms});
  auto begun = std::chrono::steady_clock::now();
  runtime.block_on([&]() -> asio::awaitable<void> {
    co_await sleep_for(50ms);
    co_await watcher.shutdown();
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_EQ(started_at, std::nullopt);
  EXPECT_TRUE(store->reads().empty()) << "nothing is read before a start position exists";
}

TEST_F(StoreWatcherTest, UnreadableRowHoldsThePositionAndIsReportedOncePerPosition) {
  auto subscription = bus->subscribe();
  ::testing::internal::CaptureStderr();
  auto watcher = start({.poll_interval = 5ms});
  auto got = runtime.block_on([&]() -> asio::awaitable<std::vector<SharedEvent>> {
    co_await until_started();
    store->add_rows(3);
    store->fail_reads = StoreError::serialization("missing field `id` at line 1 column 2");
    co_await sleep_for(60ms);
    store->fail_reads.reset();
    auto received = co_await receive_until_quiet(subscription, 100ms);
    co_await watcher.shutdown();
    co_return received;
  }());
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors,
            "kavo: store watcher cannot read events after global row 0: serialization error: "
            "missing field `id` at line 1 column 2\n");
  EXPECT_EQ(got.size(), 3u) << "no row is skipped";
}

TEST_F(StoreWatcherTest, DroppingTheHandleStopsTheTask) {
  std::size_t reads_at_drop = 0;
  runtime.block_on([&]() -> asio::awaitable<void> {
    {
      auto watcher = start({.poll_interval = 0ms});
      co_await sleep_for(20ms);
    }
    co_await sleep_for(5ms);
    reads_at_drop = store->reads().size();
    co_await sleep_for(30ms);
  }());
  EXPECT_GT(reads_at_drop, 0u);
  EXPECT_EQ(store->reads().size(), reads_at_drop);
}

}  // namespace
}  // namespace kavo::events::store
