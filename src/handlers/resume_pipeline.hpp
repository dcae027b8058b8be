// Fork-resume: a new run on a new stream that reuses what a recorded run's
// frozen steps produced. The new stream first gets a faithful record of what
// is reused (opening events, and per frozen step its markers around a copy of
// its recorded details), written straight to the store through the new run's
// writes; then run_pipeline runs the fork step and everything downstream of
// it, with the same writes. A fork that fails once its first row is written
// records its stream as failed. The parent is only read.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "events/event_kind.hpp"
#include "events/store/event_store.hpp"
#include "handlers/run_pipeline.hpp"
#include "handlers/run_records.hpp"
#include "runtime/runtime.hpp"
#include "util/async/oneshot.hpp"
#include "util/id/uuid.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::handlers {

struct ResumeOutcome {
  std::string stream_id;
  std::vector<std::string> frozen_steps;  // the plan's order
  RunPipelineResult result;
};

// Appends a new "engine" event to the store, bypassing the bus, and yields its
// id; a store error is "failed to append event: {}". Through `writes` (the
// run's), an append the locked log refuses is tried again as the run's other
// writes are, and one lost for good is said.
[[nodiscard]] boost::asio::awaitable<std::expected<util::Uuid, std::string>> append_engine_event(
    events::store::EventStorePtr store, std::string stream_id, events::EventKind kind,
    util::Uuid correlation_id, events::RunWritesPtr writes = nullptr);

// `parent_stream_id` names the run to fork as build_resume_plan takes it: a
// run id. Only that run's events count, and the step streams (shared by every
// run of a stream) are copied as that run left them, earlier runs included.
// Nothing is written until every frozen step's output has been reconstructed.
// `stop` stops the new run as it stops any run (see run_pipeline); `opened` is
// told the new stream's id once its first event is written.
[[nodiscard]] boost::asio::awaitable<std::expected<ResumeOutcome, std::string>> resume_pipeline(
    const runtime::Runtime& runtime, std::string parent_stream_id, std::string fork_step,
    util::StdoutWriter& out = util::stdout_writer(),
    std::shared_ptr<const util::OneShot> stop = nullptr, StreamOpened opened = {});

}  // namespace kavo::handlers
