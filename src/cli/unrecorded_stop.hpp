// A stop whose record could not be written leaves its runs open in the log
// until the next start closes them as ended: the person stopping the server
// hears of it on standard error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "events/store/store_error.hpp"
#include "runtime/stopped_runs.hpp"

namespace kavo::cli {

// "{command}: could not record the stop of {runs} runs: {error}; the next
// start records them as ended", one line.
[[nodiscard]] std::string unrecorded_stop_line(std::string_view command, std::size_t runs,
                                               const events::store::StoreError& error);

// Writes that line to standard error for `command` ("serve", "mcp serve").
[[nodiscard]] runtime::StopRecordFailed report_unrecorded_stop(std::string command);

}  // namespace kavo::cli
