// The run listing: the runs of the log, newest first, as a coloured table or
// as one JSON object per line.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cli/run_summary.hpp"
#include "cli/text_sink.hpp"
#include "events/store/event_store.hpp"

namespace kavo::cli {

struct RunListOptions {
  std::optional<std::string> pipeline;
  std::uint64_t limit = 50;
  bool raw = false;
};

// {"duration_ms":…,"error":…,"fork":…,"pipeline":…,"prompt":…,"run_id":…,
// "started_at":…,"status":…,"stream_id":…} and a line feed.
[[nodiscard]] std::string run_json_line(const RunSummary& run);

// The title, the column line and one line per shown run; `total` counts every
// run found, `shown` the first of them.
[[nodiscard]] std::string runs_table(std::span<const RunSummary> shown, std::size_t total,
                                     const std::optional<std::string>& pipeline);

boost::asio::awaitable<CommandResult> list_runs(events::store::EventStorePtr store,
                                                RunListOptions options, WriteText write);

}  // namespace kavo::cli
