// The writes of one run: its engine events, its policy records, its shell
// sessions' events, its memory writes, its approvals and questions and the
// notes kept of them, its owner note and a fork's copies.
// A write refused because another process holds the log's lock (a `sqlite3`
// shell in a transaction, a backup) past the store's busy timeout is tried
// again until the lock goes or the run is stopped: a step's output lives only
// in its events, and a run recorded as a success without them would be
// believed. A run that nothing stops (a Python call, an MCP server's
// synchronous call, a fork from the observe screen) gives up once its writes
// have met refusals for its bound in all: a lock never released must not hold
// its caller forever. From then on its writes are not tried, apart from its
// completion's one last try. A write lost for good (any other failure, the run
// stopped while the lock was held, or the bound spent) is said on standard
// error and leaves the run unable to end as a success, unless the run's end
// was recorded before it (its shell's end comes after): the end then stands.
// From the first such loss (or the bound spent) the run acts no more: its
// steps make no further call (see halted), since a command that nothing
// records would be unknown to whoever resumes the run later.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "events/bus.hpp"
#include "events/event.hpp"
#include "events/store/store_error.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::events {

// The pause between two tries of a refused write. SQLite has waited its busy
// timeout in each try already; this only keeps a lock that is refused at once
// (two readers that both want to write) from being asked in a tight loop.
inline constexpr std::chrono::milliseconds kBusyWritePause{100};

// How long, in all, a run that nothing stops keeps trying writes the log
// refuses as busy.
inline constexpr std::chrono::seconds kDefaultBusyWriteBound{60};

// kDefaultBusyWriteBound, or KAVO_BUSY_WRITE_BOUND_SECS (whole seconds, at
// least 1) when set; read on each call, so a runtime built later sees a change.
[[nodiscard]] std::chrono::milliseconds busy_write_bound_from_environment();

// Hears of a write lost for good: the line to say, newline included.
using LostWriteReport = std::function<void(const std::string& line)>;

// Writes the line to standard error.
void report_on_standard_error(const std::string& line);

// One try of a write: done (written, or found recorded already), or the store's error.
using WriteTry = std::function<boost::asio::awaitable<std::expected<void, store::StoreError>>()>;

// What a write records, as its loss names it: "could not record {what} on
// stream '{stream_id}'".
struct WriteName {
  std::string what;
  std::string stream_id;

  [[nodiscard]] static WriteName of(const Event& event);
};

// "could not record {what} on stream '{stream_id}': {store error}", with the
// stream's and the error's control characters shown, never obeyed.
[[nodiscard]] std::string lost_write_text(const WriteName& name, const store::StoreError& error);

class RunWrites {
 public:
  // `stop` is the run's. `busy_bound`, for a run that nothing stops: the time
  // spent on refused tries and the pauses after them, in all, after which the
  // run's writes are given up; none: tried for as long as the log stays locked.
  explicit RunWrites(std::shared_ptr<const util::OneShot> stop = nullptr,
                     LostWriteReport report = report_on_standard_error,
                     std::chrono::milliseconds pause = kBusyWritePause,
                     std::optional<std::chrono::milliseconds> busy_bound = std::nullopt);
  RunWrites(const RunWrites&) = delete;
  RunWrites& operator=(const RunWrites&) = delete;

  // Publishes `event`, trying again while the store answers busy, the run is
  // not stopped and its bound is not spent. Once the bound is spent, later
  // events are not tried at all. True once it is recorded.
  boost::asio::awaitable<bool> publish(const EventBusPtr& bus, Event event);

  // As publish: the event's sequence once recorded, else the error that lost it.
  boost::asio::awaitable<std::expected<std::uint64_t, store::StoreError>> publish_recorded(
      const EventBusPtr& bus, Event event);

  // Any other write of the run, tried as publish tries: done, or the error that lost it.
  boost::asio::awaitable<std::expected<void, store::StoreError>> record(WriteName name,
                                                                        WriteTry once);

  // A write the run can do without (removing a note it no longer needs):
  // tried once, unless the bound is spent, and a busy refusal's time counts
  // against the bound like any other; a failure is neither said nor the
  // run's.
  boost::asio::awaitable<std::expected<void, store::StoreError>> tidy(WriteTry once);

  // The run's end is in the log. A write lost from here on (its shell's end)
  // is still said, but the end recorded stands: it is not the run's loss.
  void end_recorded();

  // The run's closing write (its completion), named by `event`: tried as
  // publish tries, and once more when the stop comes or the bound is spent
  // meanwhile, or once after the bound was spent: nothing else says how the
  // run ended, and a stop's own write of it may have landed by then, which
  // `once` must find rather than write again.
  boost::asio::awaitable<bool> write_closing(const Event& event, WriteTry once);

  // The first write lost for good: "could not record {what} on stream
  // '{stream}': {store error}"; none while every write was recorded.
  [[nodiscard]] std::optional<std::string> lost() const;

  // The run's stop is set: its stop's record says how the run ended.
  [[nodiscard]] bool stopped() const { return stop_ && stop_->is_set(); }

  // The refusal that spent the bound of a run that nothing stops; none while
  // the run may still wait. From then on the run's writes wait no more.
  [[nodiscard]] std::optional<store::StoreError> bound_spent() const;

  // The error that lost the run's first write for good, else the refusal that
  // spent its bound; none while the run may go on. From then on a step of the
  // run makes no further tool call or model call and no further level starts:
  // the run ends once the steps already running end. Its later writes are
  // still tried (unless the bound is spent), so a log that recovers records
  // how the run ended.
  [[nodiscard]] std::optional<store::StoreError> halted() const;

 private:
  boost::asio::awaitable<std::expected<void, store::StoreError>> write(const WriteName& name,
                                                                       const WriteTry& once,
                                                                       bool closing);
  // Counts the time from `since` to now as met with refusals, and the try
  // that began then as one refused try when `tried`; true once the bound is
  // spent.
  bool spend(std::chrono::steady_clock::time_point since, const store::StoreError& error,
             bool tried);
  void note_lost(const WriteName& name, const store::StoreError& error, bool say = true);

  const std::shared_ptr<const util::OneShot> stop_;
  const LostWriteReport report_;
  const std::chrono::milliseconds pause_;
  const std::optional<std::chrono::milliseconds> busy_bound_;
  mutable std::mutex mutex_;
  std::optional<std::string> lost_;
  bool end_recorded_ = false;
  std::chrono::steady_clock::duration busy_spent_{};
  std::chrono::steady_clock::time_point busy_until_{};
  // The longest refused try so far: about the store's busy timeout.
  std::chrono::steady_clock::duration longest_refusal_{};
  // The refusal that spent the bound.
  std::optional<store::StoreError> gave_up_;
  // The error of the first write lost for good before the run's end was recorded.
  std::optional<store::StoreError> first_loss_;
};
using RunWritesPtr = std::shared_ptr<RunWrites>;

// What a step gets in place of a tool call or a model call its run makes no
// more (see RunWrites::halted): the store's error. None while calls go on.
[[nodiscard]] std::optional<std::string> refused_call(const RunWritesPtr& writes);

}  // namespace kavo::events
