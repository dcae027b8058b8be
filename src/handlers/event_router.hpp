// Serve mode: PipelineRequested events become pipeline runs. The router takes
// the requests for the pipelines it serves from the log, runs each one on the
// requesting event's own stream as a task it keeps, and records each outcome
// as one PipelineCompleted from "kavo-serve".
//
// The bus only wakes the router; what it runs it reads from the log, so a
// burst that overflows a subscription loses nothing. At most kMaxRunsInFlight
// runs are under way at once, and runs on one stream go one after another:
// a stream whose run is under way keeps its later requests in the log, and
// the router reads them from there, over the stream's index, one at a time as
// each run ends. So a stream's backlog holds one slot at most.
//
// The log is read ahead of the free slots: a stream seen there for the first
// time queues as an arrival (up to kMaxArrivals of them; later ones wait in
// the log), and a later request of a known stream only marks that stream as
// waiting. A freed slot goes to arrivals and to streams whose turn came in
// alternation, so a new stream starts within two freed slots of reaching the
// head of the arrivals, however many streams hold backlogs, and a flood of
// new streams holds no backlog back either.
//
// A request is run once: requests the engine wrote itself (self runs and
// fork-resumes carry their own PipelineRequested) are skipped, and each run
// claims its request in the store with its first event. A request another run
// has claimed is skipped; a stream another process is running a request on is
// tried again once that run is complete.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "events/bus.hpp"
#include "handlers/held_stream_notice.hpp"
#include "handlers/request_window.hpp"
#include "runtime/dead_runs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stopped_runs.hpp"
#include "util/async/bounded_queue.hpp"
#include "util/async/oneshot.hpp"
#include "util/id/uuid.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::handlers {

// How long stop() waits in all for the runs it interrupts.
inline constexpr std::chrono::seconds kRouterStopBound{5};

// The most runs the router has under way at once; further requests wait in the log.
inline constexpr std::size_t kMaxRunsInFlight = 64;

// The most new streams the router queues for a slot; further ones wait in the log.
inline constexpr std::size_t kMaxArrivals = 1024;

struct RouterStopCounts {
  std::size_t interrupted = 0;  // runs still going when stop() was called
  std::size_t detached = 0;     // of those, the ones still going at the bound
};

class EventRouter : public std::enable_shared_from_this<EventRouter> {
 public:
  using ServedSet = handlers::ServedSet;

  // Takes the requests of `served` recorded after the global row
  // `after_global_seq`: every one appended since, by this process or another.
  // Subscribes to the bus for its wake-ups before it returns and starts the
  // loop on `executor`.
  [[nodiscard]] static std::shared_ptr<EventRouter> start(
      boost::asio::any_io_executor executor, std::shared_ptr<const runtime::Runtime> runtime,
      ServedSet served, std::uint64_t after_global_seq,
      util::StdoutWriter& out = util::stdout_writer());
  // The same over a window whose start may differ per pipeline.
  [[nodiscard]] static std::shared_ptr<EventRouter> start(
      boost::asio::any_io_executor executor, std::shared_ptr<const runtime::Runtime> runtime,
      RequestWindow window, util::StdoutWriter& out = util::stdout_writer());

  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;

  // Returns once the loop has ended: the bus closed, or stop().
  boost::asio::awaitable<void> finished() const;

  // Stops taking requests and records, for every run under way that has
  // noted its process, its failed WorkflowCompleted and its PipelineCompleted
  // "serve stopped before the run finished", in one write ahead of the
  // store's queued work, with the completion of each run that ended on its
  // own and has not recorded it yet; returns once that write has succeeded
  // or failed.
  // Only the first call writes; stop() calls it first.
  boost::asio::awaitable<void> record_stops();
  // Who hears that the write of record_stops failed; set before any stop.
  void on_stop_record_failed(runtime::StopRecordFailed failed) {
    stop_record_failed_ = std::move(failed);
  }

  // record_stops(), then interrupts every run in flight and waits for them
  // at most `bound` in all; runs still going are left to themselves. Each
  // run that started has exactly one PipelineCompleted afterwards; requests
  // not started yet are left in the log as they are. Counts only the runs
  // that had not ended when the stop came.
  boost::asio::awaitable<RouterStopCounts> stop(
      std::chrono::steady_clock::duration bound = kRouterStopBound);

  // The global row up to which every request the window takes has been
  // claimed by a run (this router's or another's), for a later start to
  // catch up after. Only grows.
  [[nodiscard]] std::uint64_t handled_up_to() const { return handled_up_to_.load(); }

  // Publishes PipelineCompleted on `stream_id` with the source "kavo-serve",
  // then checkpoints the store; a refusal as busy is tried again until the
  // lock goes, a loss is said, and a checkpoint's failure is ignored. Given
  // the run's owner note, nothing is published when another process closed
  // the run already.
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
  // How a taken request's task ended.
  enum class RunEnd {
    Done,        // run (or refused) and its completion recorded
    Taken,       // another run has the request
    Busy,        // another process's run holds the stream: try again later
    NotStarted,  // the router stopped before the run began
  };
  struct Ended {
    std::string stream_id;
    std::uint64_t sequence = 0;
    RunEnd end = RunEnd::Done;
  };
  // A stream with a run under way, or with requests left to look at.
  // A stream first seen in the log. Its first open request is kept only
  // while the page it was read from is at hand; later it is read again over
  // the stream's index, so that a queue of large messages holds no memory.
  struct Arrival {
    std::string stream_id;
    std::uint64_t global_row = 0;
    std::optional<events::Event> request;
  };
  struct StreamState {
    std::uint64_t after_sequence = 0;  // its requests after this one are still to look at
    std::uint64_t floor = 0;           // its requests at or before this global row are claimed
    bool running = false;
    // Whether a later request of the stream may wait up to the log position:
    // without one, the stream is let go when its run ends, unread.
    bool waiting = false;
    std::optional<std::chrono::steady_clock::time_point> retry_at;
    std::chrono::milliseconds backoff{0};
    std::string announced;  // the request whose "received" line was printed last
  };

  EventRouter(boost::asio::any_io_executor executor,
              std::shared_ptr<const runtime::Runtime> runtime, RequestWindow window,
              util::StdoutWriter& out);

  boost::asio::awaitable<void> run();
  // Reads the log, then gives the slots free at that time to arrivals and to
  // streams whose turn came; true when more may be read or taken at once.
  boost::asio::awaitable<bool> fill();
  // Reads a page of the log: new streams queue as arrivals, known ones are
  // marked waiting; true when a full page was read, so more may wait.
  boost::asio::awaitable<bool> read_log();
  // Takes the next request of a stream whose run ended, or lets it go; true
  // when a run started.
  boost::asio::awaitable<bool> advance_stream(const std::string& stream_id);
  void absorb_ended();
  void promote_due_retries();
  void note_handled();
  std::size_t free_slots() const;
  void start_run(const events::Event& event, std::uint64_t global_row);
  boost::asio::awaitable<RunEnd> carry_out(std::shared_ptr<RunEntry> entry);
  boost::asio::awaitable<Outcome> handle_pipeline_requested(const RunEntry& entry) const;
  // Records the entry's completion unless it already has one.
  boost::asio::awaitable<RunEnd> complete(std::shared_ptr<RunEntry> entry, Outcome outcome);
  void run_ended(std::uint64_t number, const std::shared_ptr<RunEntry>& entry, RunEnd end);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const runtime::Runtime> runtime_;
  // Says once per stream why a stream another pid namespace holds waits.
  HeldStreamNotices held_notices_;
  RequestWindow window_;
  util::StdoutWriter& out_;
  events::Subscription wake_ups_;
  // A token per ended run, so that a router out of room looks again.
  std::shared_ptr<util::BoundedQueue<bool>> room_ = std::make_shared<util::BoundedQueue<bool>>(1);
  std::shared_ptr<util::OneShot> stopping_ = std::make_shared<util::OneShot>();
  std::atomic<bool> recording_{false};
  std::shared_ptr<util::OneShot> recorded_ = std::make_shared<util::OneShot>();
  runtime::StopRecordFailed stop_record_failed_;
  std::shared_ptr<util::OneShot> loop_ended_ = std::make_shared<util::OneShot>();
  std::atomic<std::uint64_t> handled_up_to_{0};

  // The loop's alone.
  std::uint64_t position_;  // the last global row read from the log
  std::map<std::string, StreamState> streams_;
  std::deque<std::string> turns_;  // streams whose next request is to be looked at, in turn
  std::deque<Arrival> arrivals_;   // streams new to the router, in log order
  bool arrival_next_ = true;       // whose slot the next one is when both wait

  mutable std::mutex mutex_;
  std::uint64_t next_run_ = 0;
  std::map<std::uint64_t, std::shared_ptr<RunEntry>> runs_;  // in flight, by acceptance
  std::vector<Ended> ended_;                                 // for the loop to take in
};

}  // namespace kavo::handlers
