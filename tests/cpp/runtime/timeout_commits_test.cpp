// Commands of many sessions timing out together hold no write back: a write
// queued while they time out commits at once, not after their grace, and the
// result of each is committed. (Hundreds of timeouts once stalled every
// commit of a server for seconds.)
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "marked_process.hpp"
#include "spawn_count.hpp"
#include "runtime/runtime_fixture.hpp"
#include "runtime/shell_session.hpp"
#include "store/passing_store.hpp"
#include "util/async/oneshot.hpp"
#include "util/async/runtime.hpp"
#include "util/process/child_process.hpp"

namespace kavo::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Records each append as it commits: its stream and, for a session's end,
// its reason, in the order of the commits.
class CommitOrder final : public events::store::testing::PassingStore {
 public:
  using PassingStore::PassingStore;

  events::store::StoreTask<std::uint64_t> append(events::Event& e) override {
    auto appended = co_await PassingStore::append(e);
    if (appended) {
      std::string label = e.stream_id;
      if (const auto* closed = e.kind.get_if<events::ShellSessionClosed>())
        label += " closed " + closed->reason;
      std::lock_guard lock(mutex_);
      commits_.push_back(std::move(label));
    }
    co_return appended;
  }

  // Where `label` committed; none when it did not.
  std::optional<std::size_t> position(const std::string& label) const {
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < commits_.size(); ++k)
      if (commits_[k] == label) return k;
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> commits_;
};

using kavo::testing::SpawnCount;

using TimeoutCommitsTest = testing::StoreBusFixture;

using Outcome = std::optional<std::expected<ShellOutput, ShellError>>;

// Runs `command` with a limit of 1 s, then records its result as a step does
// once its command ends; sets `ended`, when given, once the command returned.
asio::awaitable<void> run_and_record(ShellSessionPoolPtr pool, events::EventBusPtr bus,
                                     std::string stream, std::string command, std::string dir,
                                     Outcome& outcome, util::OneShot* ended) {
  outcome = co_await pool->execute(stream, command, dir, 1s);
  if (ended) ended->set();
  (void)co_await bus->publish(
      events::Event::create(stream + ":result", events::StepSkipped{stream, "ended"}, "test"));
}

TEST_F(TimeoutCommitsTest, AWriteQueuedWhileCommandsTimeOutCommitsWithoutWaitingForThem) {
  auto log = std::make_shared<CommitOrder>(store_);
  auto bus = std::make_shared<events::EventBus>(log);
  // A grace long enough that a write committing after it was held back.
  auto pool = ShellSessionPool::create({}, bus, runtime_.executor(), ShellPoolTiming{60s, 5s});
  constexpr int kSessions = 8;
  std::vector<std::string> sleeps, commands;
  for (int k = 0; k < kSessions; ++k) {
    sleeps.push_back(testing::marked_sleep_seconds());
    // Even ones obey the TERM; odd ones ignore it and are killed after the grace.
    commands.push_back(k % 2 == 0 ? "sleep " + sleeps.back()
                                  : "trap '' TERM; sh -c \"sleep " + sleeps.back() +
                                        " & while :; do sleep 0.01; done\"");
    auto started = run(pool->execute("s" + std::to_string(k), "true", dir_.string(), 10s));
    ASSERT_TRUE(started.has_value());
  }

  std::vector<Outcome> results(kSessions);
  std::optional<int> spawned;
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    SpawnCount spawns;
    util::OneShot first_ended;
    std::vector<util::JoinHandle> tasks;
    for (int k = 0; k < kSessions; ++k) {
      tasks.push_back(util::spawn(
          executor, run_and_record(pool, bus, "s" + std::to_string(k), commands[k], dir_.string(),
                                   results[k], k % 2 == 0 ? &first_ended : nullptr)));
    }
    // A command ended at its limit: the others are timing out now.
    co_await first_ended.wait();
    (void)co_await bus->publish(
        events::Event::create("meanwhile", events::StepSkipped{"m", "queued"}, "test"));
    for (auto& task : tasks) co_await task.join();
    spawned = spawns.count();
  }());

  EXPECT_EQ(spawned, 0);
  const auto meanwhile = log->position("meanwhile");
  ASSERT_TRUE(meanwhile.has_value());
  for (int k = 0; k < kSessions; ++k) {
    const std::string stream = "s" + std::to_string(k);
    SCOPED_TRACE(commands[k]);
    ASSERT_TRUE(results[k].has_value());
    const auto result = log->position(stream + ":result");
    ASSERT_TRUE(result.has_value());
    if (k % 2 == 0) {
      ASSERT_TRUE(results[k]->has_value()) << (*results[k]).error().message();
      EXPECT_TRUE((*results[k])->timed_out);
      EXPECT_EQ((*results[k])->exit_code, 124);
    } else {
      ASSERT_FALSE(results[k]->has_value());
      EXPECT_EQ((*results[k]).error().message(), "command timed out after 1s");
      const auto closed = log->position(stream + " closed timeout");
      ASSERT_TRUE(closed.has_value());
      EXPECT_LT(*meanwhile, *closed);
      EXPECT_LT(*meanwhile, *result);
    }
  }
  for (const auto& seconds : sleeps) EXPECT_TRUE(testing::sleep_gone(seconds)) << seconds;
}

}  // namespace
}  // namespace kavo::runtime
