// Running one pipeline of a loaded project from start to finish: level by
// level, the runnable steps of a level as concurrent tasks joined in step id
// order, then the pipeline's output and the closing events.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "handlers/run_records.hpp"
#include "runtime/runtime.hpp"
#include "util/async/oneshot.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::handlers {

// Told a run's stream id once the run has recorded its first event, so that a
// caller can name the run however it then ends.
using StreamOpened = std::function<void(const std::string& stream_id)>;

// The error of a run whose stop signal was set before it finished.
inline constexpr std::string_view kRunStopped = "run stopped before it finished";

// What a run answering a request (`requested_by`) returns, with nothing
// written, when the claim its WorkflowStarted carries is refused: another run
// has the request, or another process's run on the stream is not complete.
inline constexpr std::string_view kRequestTaken = "the request is claimed by another run";
inline constexpr std::string_view kStreamBusy =
    "another process is running a request on the stream";

// The writes of a run given `stop`: retried while the log is locked until
// written or stopped, or, for a run with no stop (or `bounded`: its stop is
// only the process's), until the runtime's busy bound is spent.
[[nodiscard]] events::RunWritesPtr make_run_writes(const runtime::Runtime& runtime,
                                                   std::shared_ptr<const util::OneShot> stop,
                                                   bool bounded = false);

// A self-contained run (no stream id in the request) prints its plan and step
// lines on `out`, flushed line by line. Await it on a serial executor (a
// strand, or a single-threaded context): its step tasks run there and are
// cancelled from there. Once `stop` is set the run ends as an
// aborted run does (its started steps cancelled and awaited, its closing
// events published) with the error kRunStopped. `opened` is called once, with
// the run's stream id, after the run's first event.
[[nodiscard]] boost::asio::awaitable<std::expected<RunPipelineResult, std::string>> run_pipeline(
    PipelineRunRequest request, const runtime::Runtime& runtime,
    util::StdoutWriter& out = util::stdout_writer(),
    std::shared_ptr<const util::OneShot> stop = nullptr, StreamOpened opened = {});

}  // namespace kavo::handlers
