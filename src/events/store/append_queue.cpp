#include "events/store/append_queue.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace kavo::events::store::detail {

std::string describe_failure(std::exception_ptr failure, const char* unknown) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return unknown;
  }
}

void AppendQueue::push(std::shared_ptr<PendingAppend> pending) {
  std::lock_guard lock(mutex_);
  appends_.push_back(std::move(pending));
}

Result<std::uint64_t> AppendQueue::append_queued(const std::shared_ptr<PendingAppend>& mine,
                                                 const WriteRows& write) {
  for (;;) {
    std::vector<std::shared_ptr<PendingAppend>> batch;
    {
      std::lock_guard lock(mutex_);
      if (mine->result) return *mine->result;
      // `mine` is queued: it was put there before its job, and only jobs of
      // this serialiser take rows out. Past the bound, the rows ahead of it
      // are older and go first, in this same call.
      const std::size_t count = std::min(appends_.size(), kMostRowsPerCommit);
      batch.assign(appends_.begin(), appends_.begin() + count);
      appends_.erase(appends_.begin(), appends_.begin() + count);
    }
    // Neither written nor queued: no batch can ever give it a result.
    if (batch.empty()) return std::unexpected(StoreError::connection("the append was lost"));
    std::vector<const AppendRow*> rows;
    rows.reserve(batch.size());
    for (const auto& pending : batch) rows.push_back(&pending->row);
    std::vector<Result<std::uint64_t>> results;
    try {
      results = write(rows);
    } catch (...) {
      // The transaction rolled back as the failure left it: nothing of the
      // batch is in the log.
      results.assign(
          batch.size(),
          std::unexpected(StoreError::connection(describe_failure(
              std::current_exception(), "the append failed with an unknown exception"))));
    }
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < batch.size(); ++k) batch[k]->result = std::move(results[k]);
  }
}

}  // namespace kavo::events::store::detail
