// Runs whose process ended before they finished (killed, crashed, or the
// machine's power cut) would otherwise look as if they were still running.
// Each run notes its process under its stream's key while it runs; a command
// that builds a runtime closes the runs of processes known to be gone with a
// failed PipelineCompleted, which keeps their completed steps resumable.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "events/bus.hpp"

namespace kavo::runtime {

// The error of a run closed because its process is gone; {} is the pid.
inline constexpr const char* kRunProcessEnded =
    "the process running it (pid {}) ended before the run finished";

// Closes every run whose owning process is known dead; the run streams closed,
// in key order. Store failures leave the runs as they are.
[[nodiscard]] boost::asio::awaitable<std::vector<std::string>> settle_dead_runs(
    events::EventBusPtr bus, std::string proc_root = "/proc");

// Notes this process as the one running the run of `stream_id`; a failed
// note only means the run cannot be told dead later.
boost::asio::awaitable<void> record_run_owner(events::store::EventStorePtr store,
                                              std::string stream_id);

}  // namespace kavo::runtime
