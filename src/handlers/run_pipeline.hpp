// Running one pipeline of a loaded project from start to finish: level by
// level, the runnable steps of a level as concurrent tasks joined in step id
// order, then the pipeline's output and the closing events.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "handlers/run_records.hpp"
#include "runtime/runtime.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::handlers {

// A self-contained run (no stream id in the request) prints its plan and step
// lines on `out`, flushed line by line.
[[nodiscard]] boost::asio::awaitable<std::expected<RunPipelineResult, std::string>> run_pipeline(
    PipelineRunRequest request, const runtime::Runtime& runtime,
    util::StdoutWriter& out = util::stdout_writer());

}  // namespace kavo::handlers
