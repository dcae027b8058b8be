/*
 * Reads one run's events by the shortest way the store offers: SQLite's own query when the cast
 * succeeds, otherwise a paged scan of the log.
 */
#include "events/store/run_reads.hpp"

#include "events/store/sqlite_store.hpp"

namespace kavo::events::store {

StoreTask<RunRows> read_run_with_global_seq(EventStorePtr store, std::string run_id,
                                            std::uint64_t from_global_seq, std::uint64_t limit) {
  if (auto* sqlite = dynamic_cast<SqliteEventStore*>(store.get())) {
    co_return co_await sqlite->read_run_with_global_seq(std::move(run_id), from_global_seq, limit);
  }
  co_return co_await scan_run_with_global_seq(std::move(store), std::move(run_id), from_global_seq,
                                              limit);
}

StoreTask<RunRows> scan_run_with_global_seq(EventStorePtr store, std::string run_id,
                                            std::uint64_t from_global_seq, std::uint64_t limit) {
  constexpr std::uint64_t kPage = 256;
  // For run "r1" this is "r1:step:", which matches "r1:step:a" but not "r10:step:a".
  const std::string step_prefix = run_id + ":step:";
  RunRows kept;
  std::uint64_t cursor = from_global_seq;
  while (kept.size() < limit) {
    auto page = co_await store->read_all_with_global_seq(cursor, kPage);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (page->empty()) break;
    // Taken before filtering, so a page holding none of the run's rows still moves the scan on; a
    // cursor taken from kept rows would fetch that page again forever.
    cursor = page->back().first;
    for (auto& row : *page) {
      if (kept.size() >= limit) break;
      const std::string& stream = row.second.stream_id;
      if (stream == run_id || stream.starts_with(step_prefix)) kept.push_back(std::move(row));
    }
  }
  co_return kept;
}

}  // namespace kavo::events::store
