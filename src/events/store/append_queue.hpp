// Appends waiting for their commit. Appends queued while the store is busy
// are committed together: each append's job takes every append queued so far
// and writes them in one transaction, so the jobs of the others find their
// rows written. Under a burst (hundreds of runs ending at once) the log then
// syncs once per batch, not once per event, and a write queued meanwhile
// waits behind a few commits instead of behind every event of the burst.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "events/store/sqlite_store_work.hpp"

namespace kavo::events::store::detail {

// The text of a caught failure; `unknown` for one that is no std::exception.
[[nodiscard]] std::string describe_failure(std::exception_ptr failure, const char* unknown);

// An append waiting for its commit.
struct PendingAppend {
  explicit PendingAppend(AppendRow row) : row(std::move(row)) {}
  AppendRow row;
  std::optional<Result<std::uint64_t>> result;  // set under the queue's mutex
};

// Writes a batch of rows: one result per row, in their order.
using WriteRows =
    std::function<std::vector<Result<std::uint64_t>>(const std::vector<const AppendRow*>&)>;

class AppendQueue {
 public:
  // More rows than this in one transaction would hold the appends of the
  // first ones back for little gain: the rest go in the next.
  static constexpr std::size_t kMostRowsPerCommit = 512;

  // Queued before its job is handed to the serialiser.
  void push(std::shared_ptr<PendingAppend> pending);

  // Runs on the serialiser: the row of `mine`, and with it every append
  // queued before the batch began, unless an earlier job has written it
  // already. A batch whose write throws fails every one of its rows with
  // the failure's text: their jobs find that result, as they would a commit's.
  Result<std::uint64_t> append_queued(const std::shared_ptr<PendingAppend>& mine,
                                      const WriteRows& write);

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<PendingAppend>> appends_;
};

}  // namespace kavo::events::store::detail
