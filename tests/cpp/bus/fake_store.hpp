// An in-memory EventStore for the bus and watcher tests: rows with global ids
// from 1, failures that a test switches on, a hook that runs right after an
// append committed (where a watcher could read the row), and a log of reads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "events/event.hpp"
#include "events/store/event_store.hpp"

namespace kavo::events::testing {

namespace asio = boost::asio;

using store::StoreError;
using store::StoreTask;

// A row's global id is its index in rows_ plus one, which holds because rows are only ever
// appended. mutex_ guards the containers but not a test's writes to the public switches, so those
// belong on the thread that runs the store's coroutines.
class FakeStore : public store::EventStore {
 public:
  struct Read {
    std::uint64_t after;
    // Zero both for a failed read and for one that found nothing new; failed tells the two apart.
    std::size_t rows;
    std::chrono::steady_clock::time_point at;
    bool failed = false;
  };

  // Adds a row as another process would: straight into the log.
  void add_row(Event event) {
    std::lock_guard lock(mutex_);
    event.sequence = ++sequences_[event.stream_id];
    // The id must be taken before the event is moved into rows_. Unlike append, a repeated id is
    // not refused here.
    ids_.insert(event.id);
    rows_.push_back(std::move(event));
  }
  void add_rows(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      add_row(Event::create("other", WorkflowCompleted{true}, "elsewhere"));
    }
  }

  std::optional<StoreError> fail_appends;
  int fail_max_global_seq_times = 0;
  // Stays in force until the test resets it, while fail_max_global_seq_times counts itself down.
  std::optional<StoreError> fail_reads;
  std::function<asio::awaitable<void>(const Event&)> after_commit;

  std::vector<Read> reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::vector<Event> rows() {
    std::lock_guard lock(mutex_);
    return rows_;
  }

  StoreTask<std::uint64_t> append(Event& event) override {
    if (fail_appends) co_return std::unexpected(*fail_appends);
    std::uint64_t sequence = 0;
    {
      std::lock_guard lock(mutex_);
      // Checked before the stream's counter moves, so a refused duplicate leaves no gap in the
      // sequence numbers.
      if (ids_.contains(event.id)) {
        co_return std::unexpected(
            StoreError::connection("UNIQUE constraint failed: events.event_id"));
      }
      Event stored = event;
      sequence = ++sequences_[event.stream_id];
      stored.sequence = sequence;
      ids_.insert(event.id);
      rows_.push_back(std::move(stored));
    }
    // The block above has released the lock by now. The mutex is not recursive, so a hook that
    // reads the store, and rows() itself, would otherwise deadlock. The caller's event gets its
    // sequence only after the hook has finished.
    if (after_commit) co_await after_commit(rows().back());
    event.sequence = sequence;
    co_return sequence;
  }

  StoreTask<std::vector<std::pair<std::uint64_t, Event>>> read_all_with_global_seq(
      std::uint64_t from_global_seq, std::uint64_t limit) override {
    std::lock_guard lock(mutex_);
    if (fail_reads) {
      // Failed reads are logged too, so a test can wait until a given number of them has happened.
      reads_.push_back({from_global_seq, 0, std::chrono::steady_clock::now(), true});
      co_return std::unexpected(*fail_reads);
    }
    std::vector<std::pair<std::uint64_t, Event>> page;
    // The start position is exclusive: with 4 rows, a position of 2 and a limit of 256, the page
    // holds ids 3 and 4. A position at or past the last row gives an empty page, which is a
    // success.
    for (std::uint64_t id = from_global_seq + 1; id <= rows_.size() && page.size() < limit; ++id) {
      page.emplace_back(id, rows_[id - 1]);
    }
    reads_.push_back({from_global_seq, page.size(), std::chrono::steady_clock::now()});
    co_return page;
  }

  StoreTask<std::uint64_t> max_global_seq() override {
    std::lock_guard lock(mutex_);
    if (fail_max_global_seq_times > 0) {
      --fail_max_global_seq_times;
      co_return std::unexpected(StoreError::connection("database is locked"));
    }
    // The row count is also the last global id, and 0 for an empty store.
    co_return rows_.size();
  }

  StoreTask<std::vector<Event>> read_stream(std::string, std::uint64_t) override {
    co_return unused();
  }
  StoreTask<std::vector<Event>> read_all(std::uint64_t, std::uint64_t) override {
    co_return unused();
  }
  StoreTask<std::uint64_t> last_sequence(std::string) override { co_return unused(); }
  StoreTask<std::uint64_t> count(std::string, std::optional<std::string>) override {
    co_return unused();
  }
  StoreTask<std::uint64_t> verify_chain(std::string) override { co_return unused(); }
  StoreTask<std::vector<std::pair<std::string, std::uint64_t>>> list_streams() override {
    co_return unused();
  }
  StoreTask<std::vector<std::string>> list_stream_heads() override { co_return unused(); }
  StoreTask<std::vector<Event>> find_unanswered(std::string, std::string) override {
    co_return unused();
  }
  StoreTask<void> checkpoint() override { co_return unused(); }

 private:
  // Gives the calls these tests don't expect an error, so that one shows up as a failure and not
  // as an empty result.
  static std::unexpected<StoreError> unused() {
    return std::unexpected(StoreError::connection("not used by these tests"));
  }

  std::mutex mutex_;
  std::vector<Event> rows_;
  std::unordered_set<util::Uuid> ids_;
  std::unordered_map<std::string, std::uint64_t> sequences_;
  std::vector<Read> reads_;
};

}  // namespace kavo::events::testing
