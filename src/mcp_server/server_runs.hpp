// The runs of one `kavo mcp serve` process, counted so that a stop signal can
// stop every one of them and wait until each has recorded how it ended, as
// `run` and `serve` do, before the process ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "events/bus.hpp"
#include "mcp_server/handlers.hpp"
#include "mcp_server/tasks.hpp"
#include "runtime/stopped_runs.hpp"

namespace kavo::mcp_server {

// How long a stop waits in all for the runs it stopped.
inline constexpr std::chrono::seconds kServerRunsStopBound{10};

class ServerRuns {
 public:
  // With a bus, a stop records the ends of the runs it stops in one write;
  // `stop_record_failed` hears of that write failing.
  explicit ServerRuns(events::EventBusPtr bus = nullptr,
                      runtime::StopRecordFailed stop_record_failed = {});

  // Runs through `inner`, counted; a run stops on its caller's stop or on
  // stop_all, whichever comes first.
  [[nodiscard]] PipelineRunner runner(PipelineRunner inner) const;

  // Has every run started from now on stop at once, and records "run
  // stopped before it finished" for each run under way, in one write ahead
  // of the store's queued work, with the completion of each run that ended
  // on its own and whose completion is not recorded yet; returns once that
  // write has succeeded or failed. Only the first call writes.
  boost::asio::awaitable<void> record_stops();

  // record_stops(), then stops the runs under way and waits until each has
  // returned and each task of `tasks` has ended, at most `bound` in all.
  boost::asio::awaitable<void> stop_all(const TaskStore& tasks,
                                        std::chrono::steady_clock::duration bound);

  // Waits until the runs of cancelled tasks have recorded their end, at most
  // `bound`: a client may cancel a task and close its input at once.
  static boost::asio::awaitable<void> finish_cancelled(const TaskStore& tasks,
                                                       std::chrono::steady_clock::duration bound);

  // Shared with the runs it counts, which may outlive it.
  struct State;

 private:
  std::shared_ptr<State> state_;
  events::EventBusPtr bus_;
  runtime::StopRecordFailed stop_record_failed_;
};

}  // namespace kavo::mcp_server
