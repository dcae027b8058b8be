// Reading back the events of one pipeline run: its own stream and its step
// sub-streams ("<run>:step:<step>"), without the rest of the log.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "events/store/event_store.hpp"

namespace kavo::events::store {

using RunRows = std::vector<std::pair<std::uint64_t, Event>>;

// The run's events with global row id > from_global_seq, in id order, at most
// `limit`, each paired with its global row id. The SQLite store reads only the
// run's rows over its stream index; any other store is paged through whole.
[[nodiscard]] StoreTask<RunRows> read_run_with_global_seq(EventStorePtr store, std::string run_id,
                                                          std::uint64_t from_global_seq,
                                                          std::uint64_t limit);

// The same rows found by paging through the whole log (256 rows a page) and
// keeping the run's: what any store can answer.
[[nodiscard]] StoreTask<RunRows> scan_run_with_global_seq(EventStorePtr store, std::string run_id,
                                                          std::uint64_t from_global_seq,
                                                          std::uint64_t limit);

}  // namespace kavo::events::store
