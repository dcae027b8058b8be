#include "events/store/watcher.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace kavo::events::store {
namespace {

// The shortest pause between two polls, whatever the settings ask for.
constexpr std::chrono::milliseconds kMinPollInterval{1};
// While polls find nothing the pause doubles, up to this (or the interval when
// that is longer): a short interval costs CPU only while rows arrive.
constexpr std::chrono::milliseconds kIdlePause{50};

struct WatchTask {
  EventStorePtr store;
  EventBusPtr bus;
  std::shared_ptr<util::OneShot> stop;
  WatcherSettings settings;
  StoreWatcher::StartObserver on_start;
};

void report_stuck(std::uint64_t last, const StoreError& error) {
  // A watcher stuck on a row it cannot read delivers nothing more; say so once
  // per stall, so that a stalled serve is visible without flooding the log.
  std::string line = "kavo: store watcher cannot read events after global row " +
                     std::to_string(last) + ": " + error.message() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// True when the stop signal came during the pause.
asio::awaitable<bool> pause(const WatchTask& task, std::chrono::milliseconds length) {
  co_return co_await task.stop->wait_for(length);
}

asio::awaitable<void> watch(WatchTask task) {
  // Without a start position the watcher delivers nothing: starting from 0
  // would replay the whole log (every old pipeline re-run, every output re-sent).
  std::uint64_t last = 0;
  for (;;) {
    if (task.stop->is_set()) co_return;
    auto start = co_await task.store->max_global_seq();
    if (start) {
      last = *start;
      break;
    }
    if (co_await pause(task, task.settings.poll_interval)) co_return;
  }
  if (task.on_start) task.on_start(last);

  std::uint64_t full_pages = 0;
  std::optional<std::uint64_t> reported_stuck_at;
  const std::chrono::milliseconds interval = task.settings.poll_interval;
  const std::chrono::milliseconds idle_pause = std::max(interval, kIdlePause);
  std::chrono::milliseconds next_pause = interval;
  for (;;) {
    if (task.stop->is_set()) co_return;
    auto page = co_await task.store->read_all_with_global_seq(last, task.settings.page_size);
    bool go_on = false;
    if (!page) {
      if (reported_stuck_at != last) {
        report_stuck(last, page.error());
        reported_stuck_at = last;
      }
    } else {
      // The stall is over; a later one, even at this same position, is news.
      reported_stuck_at.reset();
      for (auto& [global_row, event] : *page) {
        last = global_row;
        task.bus->deliver_from_store(std::make_shared<const Event>(std::move(event)));
      }
      if (page->size() >= task.settings.page_size)
        go_on = ++full_pages < task.settings.max_full_pages;
      if (!page->empty()) {
        next_pause = interval;
      } else {
        next_pause = next_pause >= idle_pause / 2 ? idle_pause : next_pause * 2;
      }
    }
    if (go_on) continue;
    if (co_await pause(task, next_pause)) co_return;
    full_pages = 0;
  }
}

}  // namespace

StoreWatcher::StoreWatcher(std::shared_ptr<util::OneShot> stop, util::JoinHandle task)
    : stop_(std::move(stop)), task_(std::move(task)) {}

StoreWatcher StoreWatcher::start(asio::any_io_executor executor, EventStorePtr store,
                                 EventBusPtr bus, WatcherSettings settings,
                                 StartObserver on_start) {
  settings.page_size = std::max<std::uint64_t>(settings.page_size, 1);
  settings.max_full_pages = std::max<std::uint64_t>(settings.max_full_pages, 1);
  // A pause of no time would poll the store in a busy loop.
  settings.poll_interval = std::max(settings.poll_interval, kMinPollInterval);
  auto stop = std::make_shared<util::OneShot>();
  auto task = util::spawn(
      std::move(executor),
      watch(WatchTask{std::move(store), std::move(bus), stop, settings, std::move(on_start)}));
  return StoreWatcher(std::move(stop), std::move(task));
}

StoreWatcher& StoreWatcher::operator=(StoreWatcher&& other) noexcept {
  if (this != &other) {
    if (stop_) stop_->set();
    stop_ = std::move(other.stop_);
    task_ = std::move(other.task_);
  }
  return *this;
}

StoreWatcher::~StoreWatcher() {
  if (stop_) stop_->set();
}

asio::awaitable<void> StoreWatcher::shutdown() {
  auto stop = std::exchange(stop_, nullptr);
  auto task = std::exchange(task_, std::nullopt);
  if (stop) stop->set();
  if (task) co_await task->join();
}

}  // namespace kavo::events::store
