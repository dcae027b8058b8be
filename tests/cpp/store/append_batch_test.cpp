// Appends that queue up while the store is busy are committed together: a
// burst of events (hundreds of runs ending at once) must not cost one synced
// commit each, which held every other write of the process back for seconds.
#include <sqlite3.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "events/store/append_queue.hpp"
#include "events/store/sqlite_store_work.hpp"
#include "store_fixture.hpp"

namespace kavo::events::store::testing {
namespace {

using AppendBatchTest = StoreFixture;

std::uint32_t big_endian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// The commits recorded in the write-ahead log since it last started over: its
// frames that end a transaction (a non-zero database size) and carry the
// log's current salts.
std::size_t commits_in_wal(const std::filesystem::path& db) {
  std::ifstream in(db.string() + "-wal", std::ios::binary);
  const std::string wal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (wal.size() < 32) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(wal.data());
  const std::size_t page = big_endian(bytes + 8);
  std::size_t commits = 0;
  for (std::size_t at = 32; at + 24 + page <= wal.size(); at += 24 + page) {
    const bool current = std::memcmp(bytes + at + 8, bytes + 16, 8) == 0;
    if (current && big_endian(bytes + at + 4) != 0) ++commits;
  }
  return commits;
}

int count_commit(void* counter) {
  ++*static_cast<int*>(counter);
  return 0;  // let it commit
}

// One transaction for the rows; a refused row is undone alone, and the rows
// of the same stream after it still link to the rows before it.
TEST_F(AppendBatchTest, RowsAreWrittenInOneCommitAndARefusedRowAlone) {
  append("cut");
  append("cut");
  exec("DELETE FROM events WHERE stream_id = 'cut' AND sequence = 2");
  auto db = detail::open_connection(path_);
  ASSERT_TRUE(db.has_value());
  int commits = 0;
  sqlite3_commit_hook(db->handle(), count_commit, &commits);

  struct Row {
    const char* stream;
    bool appended;
    std::uint64_t sequence;
  };
  const Row rows[] = {{"a", true, 1}, {"b", true, 1}, {"cut", false, 0},
                      {"a", true, 2}, {"a", true, 3}, {"b", true, 2}};
  std::vector<detail::AppendRow> made;
  for (const Row& row : rows) made.push_back(*detail::make_append_row(make_event(row.stream)));
  std::vector<const detail::AppendRow*> pointers;
  for (const auto& row : made) pointers.push_back(&row);

  auto results = detail::append_rows(*db, pointers);
  sqlite3_commit_hook(db->handle(), nullptr, nullptr);
  ASSERT_EQ(results.size(), std::size(rows));
  for (std::size_t k = 0; k < results.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(results[k].has_value(), rows[k].appended);
    if (results[k]) EXPECT_EQ(*results[k], rows[k].sequence);
  }
  EXPECT_EQ(results[2].error().message(),
            "connection error: chain of stream 'cut' does not match its head (tail is sequence "
            "1, head records sequence 2); nothing was appended, verify shows why");
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(run(store_->verify_chain("a")).value_or(0), 3u);
  EXPECT_EQ(run(store_->verify_chain("b")).value_or(0), 2u);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM events WHERE stream_id = 'cut'"), "1");
}

// A failed commit fails every row of the batch: none is reported appended
// that is not in the log.
TEST_F(AppendBatchTest, AFailedCommitFailsEveryRow) {
  auto db = detail::open_connection(path_);
  ASSERT_TRUE(db.has_value());
  sqlite3_commit_hook(
      db->handle(), [](void*) { return 1; }, nullptr);  // turns COMMIT into ROLLBACK
  std::vector<detail::AppendRow> made;
  for (const char* stream : {"a", "b", "a"})
    made.push_back(*detail::make_append_row(make_event(stream)));
  std::vector<const detail::AppendRow*> pointers;
  for (const auto& row : made) pointers.push_back(&row);

  auto results = detail::append_rows(*db, pointers);
  sqlite3_commit_hook(db->handle(), nullptr, nullptr);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& result : results) EXPECT_FALSE(result.has_value());
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM events"), "0");
}

// A batch whose write throws (memory running out, say) fails every row of it
// with the failure: each of their jobs, run after the first, finds that
// result instead of looking for its row in a queue it has left. A row
// queued later still goes in a batch of its own.
TEST_F(AppendBatchTest, AWriteThatThrowsFailsEveryRowOfItsBatch) {
  detail::AppendQueue queue;
  auto queued = [&](const char* stream) {
    auto pending =
        std::make_shared<detail::PendingAppend>(*detail::make_append_row(make_event(stream)));
    queue.push(pending);
    return pending;
  };
  std::vector<std::shared_ptr<detail::PendingAppend>> batch{queued("a"), queued("b"), queued("a")};
  std::vector<std::size_t> writes;
  const detail::WriteRows throwing = [&](const std::vector<const detail::AppendRow*>& rows)
      -> std::vector<detail::Result<std::uint64_t>> {
    writes.push_back(rows.size());
    throw std::bad_alloc();
  };
  for (const auto& pending : batch) {
    auto result = queue.append_queued(pending, throwing);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "connection error: std::bad_alloc");
  }
  EXPECT_EQ(writes, std::vector<std::size_t>{3});

  auto later = queued("c");
  auto written = queue.append_queued(later, [](const std::vector<const detail::AppendRow*>& rows) {
    return std::vector<detail::Result<std::uint64_t>>(rows.size(), std::uint64_t{7});
  });
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written, 7u);
}

boost::asio::awaitable<void> append_to(EventStorePtr store, std::string stream,
                                       std::vector<std::uint64_t>& sequences) {
  Event event = make_event(std::move(stream));
  auto sequence = co_await store->append(event);
  EXPECT_TRUE(sequence.has_value()) << sequence.error().message();
  sequences.push_back(sequence.value_or(0));
}

// Appends issued while another process holds the log's write lock: once it
// lets go, all of them are committed in order, in a few commits where each
// had one of its own before: the first job may have taken its row alone
// before the others were queued, and a commit takes at most 512 rows.
TEST_F(AppendBatchTest, AppendsQueuedBehindABusyLogCommitTogether) {
  constexpr int kAppends = 1100;
  const std::size_t before = commits_in_wal(path_);
  auto lock = raw();
  ASSERT_TRUE(lock.execute_batch("BEGIN IMMEDIATE").has_value());
  std::vector<std::uint64_t> sequences_a, sequences_b;
  run([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<util::JoinHandle> tasks;
    for (int k = 0; k < kAppends; ++k) {
      tasks.push_back(util::spawn(
          executor, append_to(store_, k % 3 ? "a" : "b", k % 3 ? sequences_a : sequences_b)));
    }
    // Each task runs up to its hand-off before this one goes on.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    EXPECT_TRUE(lock.execute_batch("COMMIT").has_value());
    for (auto& task : tasks) co_await task.join();
  }());
  std::vector<std::uint64_t> in_order_a, in_order_b;
  for (std::uint64_t k = 1; k <= sequences_a.size(); ++k) in_order_a.push_back(k);
  for (std::uint64_t k = 1; k <= sequences_b.size(); ++k) in_order_b.push_back(k);
  EXPECT_EQ(sequences_a, in_order_a);
  EXPECT_EQ(sequences_b, in_order_b);
  EXPECT_EQ(run(store_->verify_chain("a")).value_or(0), sequences_a.size());
  EXPECT_EQ(run(store_->verify_chain("b")).value_or(0), sequences_b.size());
  EXPECT_LE(commits_in_wal(path_) - before, 1u + (kAppends - 1 + 511) / 512);
}

}  // namespace
}  // namespace kavo::events::store::testing
