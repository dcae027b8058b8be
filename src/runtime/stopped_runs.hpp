// Many runs stopped at once (a server told to end) record their ends in one
// write. Each run would record its own once its commands and steps have
// ended, one commit after another; a process that is killed soon after its
// stop (a client's grace of a few seconds) would leave most of them open.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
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

// Told that the write of a stop failed: how many runs it was to record as
// stopped, and the store's error. Those runs stay open unless they record
// their own ends. Not told when the write held only completions of runs that
// ended on their own: each of them still writes its own.
using StopRecordFailed =
    std::function<void(std::size_t runs, const events::store::StoreError& error)>;

// Records each run's end as the run would on being stopped: a failed
// WorkflowCompleted, then a PipelineCompleted with `error`, only while the
// run's note stands. Covers the runs whose end take_end gives; the others,
// and all of them when the write fails, record their own. A run that kept
// its own end and has not recorded its completion yet (kept_completion) has
// it recorded in the same write, as `source`: its own writes are queued
// behind the work of the runs being stopped. The number of runs recorded
// stopped; `failed` hears of a write that failed.
boost::asio::awaitable<std::size_t> close_stopped_runs(events::EventBusPtr bus,
                                                       const std::vector<StoppedRun>& runs,
                                                       std::string error,
                                                       StopRecordFailed failed = {});

// close_stopped_runs on a task of its own on `executor`, then sets
// `recorded`: a stop that stops waiting leaves others that wait for the same
// record one that still ends.
void start_closing_stopped_runs(boost::asio::any_io_executor executor, events::EventBusPtr bus,
                                std::vector<StoppedRun> runs, std::string error,
                                std::shared_ptr<util::OneShot> recorded,
                                StopRecordFailed failed = {});

}  // namespace kavo::runtime
