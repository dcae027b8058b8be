#include "events/store/watcher.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "fake_store.hpp"
#include "util/async/runtime.hpp"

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

// Waits as long as a loaded machine needs for the `expected` events, then takes
// whatever else comes before `quiet` passes without one (a duplicate would).
// A short quiet window can only let a duplicate slip by, never fail a sound run.
asio::awaitable<std::vector<SharedEvent>> receive_expected(Subscription& subscription,
                                                           std::size_t expected,
                                                           std::chrono::milliseconds quiet) {
  std::vector<SharedEvent> got;
  while (got.size() < expected) {
    auto next = co_await subscription.recv_for(30s);
    if (!next) co_return got;
    got.push_back(*next);
  }
  auto extra = co_await receive_until_quiet(subscription, quiet);
  got.insert(got.end(), extra.begin(), extra.end());
  co_return got;
}

asio::awaitable<void> until(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!condition() && std::chrono::steady_clock::now() < limit) co_await sleep_for(2ms);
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

  std::size_t failed_reads() {
    auto reads = store->reads();
    return std::count_if(reads.begin(), reads.end(),
                         [](const FakeStore::Read& read) { return read.failed; });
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
    auto received = co_await receive_expected(subscription, 5, 150ms);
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
// A pause makes the gap between two reads at least kPoll, so kPoll is also the
// bound for reads that must follow at once: only a stall of a whole second on
// a loaded machine could break it.
TEST_F(StoreWatcherTest, ReadsAtMostMaxFullPagesBackToBackThenPauses) {
  constexpr auto kPoll = 1000ms;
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
    EXPECT_LT(reads[i].at - reads[i - 1].at, kPoll) << "full pages follow at once, read " << i;
  }
  EXPECT_GE(reads[16].at - reads[15].at, kPoll - 20ms) << "a pause follows the sixteenth page";
  EXPECT_LT(reads[17].at - reads[16].at, kPoll);
}

TEST_F(StoreWatcherTest, FailingStartQueryIsRetriedAndNeverReplaysHistory) {
  store->add_rows(4);
  store->fail_max_global_seq_times = 3;
  auto subscription = bus->subscribe();
  auto watcher = start({.poll_interval = 10ms});
  auto got = runtime.block_on([&]() -> asio::awaitable<std::vector<SharedEvent>> {
    co_await until_started();
    store->add_rows(2);
    auto received = co_await receive_expected(subscription, 2, 150ms);
    co_await watcher.shutdown();
    co_return received;
  }());
  EXPECT_EQ(started_at, 4u);
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(StoreWatcherTest, StopIsHonouredWhileTheStartQueryKeepsFailing) {
  store->fail_max_global_seq_times = 1'000'000;
  // The stop must end the pause itself, not wait for its timer.
  constexpr auto kPoll = 60s;
  auto watcher = start({.poll_interval = kPoll});
  auto begun = std::chrono::steady_clock::now();
  runtime.block_on([&]() -> asio::awaitable<void> {
    co_await sleep_for(50ms);
    co_await watcher.shutdown();
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kPoll / 2);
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
    // Several failed reads of the same position, however long each takes to come.
    co_await until([&] { return failed_reads() >= 3; });
    store->fail_reads.reset();
    auto received = co_await receive_expected(subscription, 3, 100ms);
    co_await watcher.shutdown();
    co_return received;
  }());
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors,
            "kavo: store watcher cannot read events after global row 0: serialization error: "
            "missing field `id` at line 1 column 2\n");
  EXPECT_EQ(got.size(), 3u) << "no row is skipped";
}

// An idle watcher whose reads fail, recover and fail again at the same
// position (another process holding the write lock twice) stalled twice; the
// second stall must be as visible as the first.
TEST_F(StoreWatcherTest, StallAfterARecoveryIsReportedAgainAtTheSamePosition) {
  ::testing::internal::CaptureStderr();
  auto watcher = start({.poll_interval = 5ms});
  runtime.block_on([&]() -> asio::awaitable<void> {
    co_await until_started();
    for (int stall = 0; stall < 2; ++stall) {
      const auto failed_before = failed_reads();
      store->fail_reads = StoreError::connection("database is locked");
      co_await until([&] { return failed_reads() >= failed_before + 2; });
      store->fail_reads.reset();
      const auto reads_before = store->reads().size();
      co_await until([&] { return store->reads().size() > reads_before; });
    }
    co_await watcher.shutdown();
  }());
  const std::string line =
      "kavo: store watcher cannot read events after global row 0: connection error: database is "
      "locked\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line);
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
