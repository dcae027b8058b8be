// Many runs stopped at once (a server told to end) record their ends in one
// write. Each run would record its own once its commands and steps have
// ended, one commit after another; a process that is killed soon after its
// stop (a client's grace of a few seconds) would leave most of them open.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "events/bus.hpp"
#include "runtime/dead_runs.hpp"
#include "util/async/oneshot.hpp"
#include "util/id/uuid.hpp"

namespace kavo::runtime {

// What is recorded for one run that was stopped.
struct StoppedRun {
  RunOwnerNotePtr note;
  std::string pipeline;
  util::Uuid correlation_id;
  // Of its PipelineCompleted: whoever would record it ("engine" for a run
  // that closes itself, else its caller's).
  std::string source;
};

// Records each run's end as the run would on being stopped: a failed
// WorkflowCompleted, then a PipelineCompleted with `error`, only while the
// run's note stands. Covers the runs whose end take_end gives; the others,
// and all of them when the write fails, record their own. The number of runs
// recorded.
boost::asio::awaitable<std::size_t> close_stopped_runs(events::EventBusPtr bus,
                                                       const std::vector<StoppedRun>& runs,
                                                       std::string error);

// close_stopped_runs on a task of its own on `executor`, then sets
// `recorded`: a stop that stops waiting leaves others that wait for the same
// record one that still ends.
void start_closing_stopped_runs(boost::asio::any_io_executor executor, events::EventBusPtr bus,
                                std::vector<StoppedRun> runs, std::string error,
                                std::shared_ptr<util::OneShot> recorded);

}  // namespace kavo::runtime
