// The store watcher: a task that polls the store for rows appended after it
// started (by other processes, or by this one without the bus) and hands each,
// in global row order, to EventBus::deliver_from_store. Work between pauses is
// bounded: at most max_full_pages pages of page_size rows back to back.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "events/bus.hpp"
#include "events/store/event_store.hpp"
#include "util/async/runtime.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::events::store {

struct WatcherSettings {
  std::chrono::milliseconds poll_interval{100};
  std::uint64_t page_size = 256;
  std::uint64_t max_full_pages = 16;
};

class StoreWatcher {
 public:
  // Called once, on the watcher's task, with the position it starts after.
  using StartObserver = std::function<void(std::uint64_t start_position)>;

  // Spawns the task on `executor` and returns at once. page_size and
  // max_full_pages of 0 count as 1.
  static StoreWatcher start(asio::any_io_executor executor, EventStorePtr store, EventBusPtr bus,
                            WatcherSettings settings, StartObserver on_start = {});

  StoreWatcher(StoreWatcher&&) noexcept = default;
  StoreWatcher& operator=(StoreWatcher&&) noexcept;
  // Sends the stop signal without waiting: the task ends at its next stop check.
  ~StoreWatcher();

  // Sends the stop signal and returns once the task has ended; no delivery is
  // under way afterwards. The handle is spent.
  asio::awaitable<void> shutdown();

 private:
  StoreWatcher(std::shared_ptr<util::OneShot> stop, util::JoinHandle task);

  std::shared_ptr<util::OneShot> stop_;
  std::optional<util::JoinHandle> task_;
};

}  // namespace kavo::events::store
