// Serve mode: PipelineRequested events become pipeline runs. The router takes
// the requests for the pipelines it serves from the log, in global order from
// the position it was started at, runs each one on the requesting event's own
// stream as a task it keeps, and records each outcome as one PipelineCompleted
// from "kavo-serve".
//
// The bus only wakes the router; what it runs it reads from the log, so a
// burst that overflows a subscription loses nothing: requests the router has
// no room for yet wait in the log, not in memory. At most kMaxRunsInFlight
// runs are under way at once, and runs on one stream go one after another.
//
// A request is run once: requests the engine wrote itself (self runs and
// fork-resumes carry their own PipelineRequested) are skipped, and so is a
// request that already has a run, known by the run's WorkflowStarted naming
// the request as its cause.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "events/bus.hpp"
#include "runtime/dead_runs.hpp"
#include "runtime/runtime.hpp"
#include "util/async/bounded_queue.hpp"
#include "util/async/oneshot.hpp"
#include "util/id/uuid.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::handlers {

// How long stop() waits in all for the runs it interrupts.
inline constexpr std::chrono::seconds kRouterStopBound{5};

// The most runs the router has under way (running, or waiting for an earlier
// run on their stream) at once; further requests wait in the log.
inline constexpr std::size_t kMaxRunsInFlight = 64;

struct RouterStopCounts {
  std::size_t interrupted = 0;  // runs still going when stop() was called
  std::size_t detached = 0;     // of those, the ones still going at the bound
};

class EventRouter : public std::enable_shared_from_this<EventRouter> {
 public:
  // None: every pipeline name is served, also names the project lacks.
  using ServedSet = std::optional<std::set<std::string>>;

  // Takes the requests recorded after the global row `after_global_seq`: every
  // one appended since, by this process or another. Subscribes to the bus for
  // its wake-ups before it returns and starts the loop on `executor`.
  [[nodiscard]] static std::shared_ptr<EventRouter> start(
      boost::asio::any_io_executor executor, std::shared_ptr<const runtime::Runtime> runtime,
      ServedSet served, std::uint64_t after_global_seq,
      util::StdoutWriter& out = util::stdout_writer());

  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;

  // Returns once the loop has ended: the bus closed, or stop().
  boost::asio::awaitable<void> finished() const;

  // Stops taking requests and interrupts every run in flight, then waits for
  // them at most `bound` in all; runs still going are left to themselves.
  // Each accepted request has exactly one PipelineCompleted afterwards.
  boost::asio::awaitable<RouterStopCounts> stop(
      std::chrono::steady_clock::duration bound = kRouterStopBound);

  // Publishes PipelineCompleted on `stream_id` with the source "kavo-serve",
  // then checkpoints the store; failures of either are ignored. Given the
  // run's owner note, nothing is published when another process closed the
  // run already.
  static boost::asio::awaitable<void> publish_completion(
      events::EventBusPtr bus, std::string stream_id, std::string pipeline, bool success,
      std::optional<std::string> final_output, std::optional<std::string> error,
      util::Uuid correlation_id, runtime::RunOwnerNotePtr owner_note = nullptr);

 private:
  struct RunEntry;
  struct Outcome {
    bool success = false;
    std::optional<std::string> final_output;
    std::optional<std::string> error;
  };

  EventRouter(boost::asio::any_io_executor executor, std::shared_ptr<const runtime::Runtime> runtime,
              ServedSet served, std::uint64_t after_global_seq, util::StdoutWriter& out);

  boost::asio::awaitable<void> run();
  // Takes the waiting requests the runs in flight leave room for; true when a
  // full page was read, so more may wait.
  boost::asio::awaitable<bool> take_waiting();
  // Whether the event is a request this router takes, store aside.
  [[nodiscard]] bool serves(const events::Event& event) const;
  // Sets `answer` to whether no run of the request has started yet.
  boost::asio::awaitable<void> has_no_run(const events::Event& request, char& answer) const;
  void accept(const events::Event& event);
  void spawn_run(std::shared_ptr<RunEntry> entry);
  boost::asio::awaitable<Outcome> handle_pipeline_requested(const RunEntry& entry) const;
  // Publishes the entry's completion unless it already has one.
  boost::asio::awaitable<void> complete(std::shared_ptr<RunEntry> entry, Outcome outcome);
  void run_ended(std::uint64_t number, const std::shared_ptr<RunEntry>& entry);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const runtime::Runtime> runtime_;
  ServedSet served_;
  util::StdoutWriter& out_;
  std::uint64_t position_;  // the last global row read; the loop's alone
  events::Subscription wake_ups_;
  // A token per ended run, so that a router out of room looks again.
  std::shared_ptr<util::BoundedQueue<bool>> room_ = std::make_shared<util::BoundedQueue<bool>>(1);
  std::shared_ptr<util::OneShot> stopping_ = std::make_shared<util::OneShot>();
  std::shared_ptr<util::OneShot> loop_ended_ = std::make_shared<util::OneShot>();
  mutable std::mutex mutex_;
  std::uint64_t next_run_ = 0;
  std::map<std::uint64_t, std::shared_ptr<RunEntry>> runs_;  // in flight, by acceptance
  std::map<std::string, std::shared_ptr<RunEntry>> last_on_stream_;  // of the runs in flight
};

}  // namespace kavo::handlers
