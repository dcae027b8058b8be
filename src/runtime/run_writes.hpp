// The engine's writes of one run. A write refused because another process
// holds the log's lock (a `sqlite3` shell in a transaction, a backup) past the
// store's busy timeout is tried again until the lock goes or the run is
// stopped: a step's output lives only in its events, and a run recorded as a
// success without them would be believed. A write lost for good (any other
// failure, or the run stopped while the lock was held) is said on standard
// error and leaves the run unable to end as a success. No failed write stops
// the run's work.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "events/bus.hpp"
#include "events/event.hpp"
#include "events/event_kind.hpp"
#include "events/store/store_error.hpp"
#include "util/async/oneshot.hpp"
#include "util/id/uuid.hpp"

namespace kavo::runtime {

// The pause between two tries of a refused write. SQLite has waited its busy
// timeout in each try already; this only keeps a lock that is refused at once
// (two readers that both want to write) from being asked in a tight loop.
inline constexpr std::chrono::milliseconds kBusyWritePause{100};

// Hears of a write lost for good: the line to say, newline included.
using LostWriteReport = std::function<void(const std::string& line)>;

// Writes the line to standard error.
void report_on_standard_error(const std::string& line);

class RunWrites {
 public:
  // `stop` is the run's (none for a run that cannot be stopped: its writes
  // are tried for as long as the log stays locked).
  explicit RunWrites(std::shared_ptr<const util::OneShot> stop = nullptr,
                     LostWriteReport report = report_on_standard_error,
                     std::chrono::milliseconds pause = kBusyWritePause);
  RunWrites(const RunWrites&) = delete;
  RunWrites& operator=(const RunWrites&) = delete;

  // Publishes `event`, trying again while the store answers busy and the run
  // is not stopped. True once it is recorded.
  boost::asio::awaitable<bool> publish(const events::EventBusPtr& bus, events::Event event);

  // The first write lost for good: "could not record {kind} on stream
  // '{stream}': {store error}"; none while every write was recorded.
  [[nodiscard]] std::optional<std::string> lost() const;

 private:
  void note_lost(const events::Event& event, const events::store::StoreError& error,
                 bool say = true);

  const std::shared_ptr<const util::OneShot> stop_;
  const LostWriteReport report_;
  const std::chrono::milliseconds pause_;
  mutable std::mutex mutex_;
  std::optional<std::string> lost_;
};
using RunWritesPtr = std::shared_ptr<RunWrites>;

// Publishes one event of a run with source "engine" and the run's correlation
// id through the run's writes (without them, through writes of its own that no
// stop ends). The caller goes on whatever became of the event.
boost::asio::awaitable<void> publish_engine_event(events::EventKind kind, events::EventBusPtr bus,
                                                  std::string stream_id, util::Uuid correlation_id,
                                                  RunWritesPtr writes);

}  // namespace kavo::runtime
