/*
 * Turns run summaries into the text of a run listing. list_runs gets the sorted summaries, takes
 * the first `limit` of them and hands the sink one finished text. For the table, runs_table first
 * turns every shown run into cells with control characters escaped, takes the column widths from
 * those cells and only then appends the lines. The JSON form works on the summaries themselves and
 * leaves escaping to the JSON writer.
 */
#include "cli/run_listing.hpp"

#include <algorithm>

#include "util/json/writer.hpp"
#include "util/text/cut.hpp"
#include "util/text/escape_controls.hpp"
#include "util/time/time.hpp"

namespace kavo::cli {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// The two minimums are the lengths of the headings "stream" (6) and "pipeline" (8), so neither
// column gets narrower than its heading; only the stream column has an upper limit.
constexpr std::size_t kMinStreamWidth = 6;
constexpr std::size_t kMaxStreamWidth = 40;
constexpr std::size_t kMinPipelineWidth = 8;
constexpr std::size_t kPromptBytes = 60;
constexpr std::size_t kParentBytes = 24;

struct StatusLook {
  std::string_view glyph;
  std::string_view colour;
};

StatusLook status_look(RunStatus status) {
  switch (status) {
    case RunStatus::Running:
      return {"\u25F7", "\x1b[33m"};
    case RunStatus::Ok:
      return {"\u2713", "\x1b[32m"};
    case RunStatus::Failed:
      return {"\u2717", "\x1b[31m"};
    case RunStatus::NotRun:
      return {"\u2013", kDim};
  }
  // Reached only by a value outside the enumerators, which then looks like a running run.
  return {"\u25F7", "\x1b[33m"};
}

// Newlines are replaced as well, since one inside a cell would split its table row.
std::string one_line(std::string_view text) {
  return util::escape_controls(text, util::Newline::Replace);
}

// The texts of one run as the table shows them: made safe for the terminal
// first, so that widths and cuts are measured on what is written.
struct RunCells {
  std::string stream;
  std::string pipeline;
  std::string prompt;
  std::optional<ForkOrigin> fork;
};

RunCells cells_of(const RunSummary& run) {
  // A stream of several runs shows each under its run id.
  RunCells cells{one_line(run.run_id), one_line(run.pipeline), one_line(run.prompt), {}};
  if (run.fork)
    cells.fork = ForkOrigin{one_line(run.fork->parent_stream_id), one_line(run.fork->fork_at_step)};
  return cells;
}

void append_run_line(std::string& out, const RunSummary& run, const RunCells& cells,
                     std::size_t stream_width, std::size_t pipeline_width) {
  out += "  ";
  // An id can be longer than stream_width because that width is capped; pipeline_width is not, so
  // the pipeline below is written whole.
  append_padded(out, shorten_middle(cells.stream, stream_width), stream_width);
  out += "  ";
  append_padded(out, cells.pipeline, pipeline_width);
  out += "  ";
  append_local_minute(out, run.started_at);
  out += "  ";
  // The 8 repeats the width of the "duration" heading in runs_table; the two must change together.
  append_padded(out, run.duration ? format_duration(*run.duration) : "\u2014", 8);
  out += "  ";
  const StatusLook look = status_look(run.status);
  out.append(look.colour).append(look.glyph).append(" ").append(run_status_text(run.status));
  out.append(kReset).append("  ").append(kDim);
  // The cut falls between characters, so at most 60 bytes are kept and no multi-byte character is
  // torn.
  out.append(util::cut_at_char_boundary(cells.prompt, kPromptBytes)).append(kReset);
  if (cells.fork) {
    out.append("  ").append(kDim).append("\u21A9 from ");
    out.append(shorten_middle(cells.fork->parent_stream_id, kParentBytes)).append(":");
    out.append(cells.fork->fork_at_step).append(kReset);
  }
  out += '\n';
}

}  // namespace

std::string run_json_line(const RunSummary& run) {
  util::JsonWriter json(256);
  json.begin_object();
  // Keys go out in alphabetical order, in the nested fork object too, and a missing duration or
  // fork becomes null instead of dropping its key.
  json.key("duration_ms");
  if (run.duration) {
    json.number(whole_millis(*run.duration));
  } else {
    json.null();
  }
  json.key("error").optional_string(run.error);
  json.key("fork");
  if (run.fork) {
    json.begin_object();
    json.key("fork_at_step").string(run.fork->fork_at_step);
    json.key("parent_stream_id").string(run.fork->parent_stream_id);
    json.end_object();
  } else {
    json.null();
  }
  json.key("pipeline").string(run.pipeline);
  json.key("prompt").string(run.prompt);
  json.key("run_id").string(run.run_id);
  json.key("started_at").plain_string([&](std::string& out) {
    util::append_rfc3339(out, run.started_at, util::UtcSuffix::NumericUtc);
  });
  json.key("status").string(run_status_text(run.status));
  json.key("stream_id").string(run.stream_id);
  json.end_object();
  std::string line = std::move(json).take();
  line += '\n';
  return line;
}

std::string runs_table(std::span<const RunSummary> shown, std::size_t total,
                       const std::optional<std::string>& pipeline) {
  std::vector<RunCells> cells;
  cells.reserve(shown.size());
  std::size_t stream_width = kMinStreamWidth;
  std::size_t pipeline_width = kMinPipelineWidth;
  // All cells are built before any line is written, because a later run may still widen a column;
  // cells[i] belongs to shown[i]. Ids of 4 and 52 bytes give a stream width of 52, which the cap
  // below lowers to 40.
  for (const RunSummary& run : shown) {
    cells.push_back(cells_of(run));
    stream_width = std::max(stream_width, cells.back().stream.size());
    pipeline_width = std::max(pipeline_width, cells.back().pipeline.size());
  }
  stream_width = std::min(stream_width, kMaxStreamWidth);

  std::string out;
  out.append(kBold).append("Runs").append(kReset).append(": ").append(std::to_string(total));
  out.append(" total, showing ").append(std::to_string(shown.size()));
  if (pipeline) {
    out.append(" ").append(kDim).append("(pipeline=").append(one_line(*pipeline)).append(")");
    out.append(kReset);
  }
  out += "\n\n";
  out.append("  ").append(kDim);
  append_padded(out, "stream", stream_width);
  out += "  ";
  append_padded(out, "pipeline", pipeline_width);
  out += "  ";
  append_padded(out, "started", 19);
  out += "  ";
  append_padded(out, "duration", 8);
  out += "  ";
  append_padded(out, "status", 7);
  out.append("  prompt").append(kReset).append("\n");
  for (std::size_t i = 0; i < shown.size(); ++i) {
    append_run_line(out, shown[i], cells[i], stream_width, pipeline_width);
  }
  return out;
}

boost::asio::awaitable<CommandResult> list_runs(events::store::EventStorePtr store,
                                                RunListOptions options, WriteText write) {
  auto runs = co_await collect_run_summaries(std::move(store), options.pipeline);
  if (!runs) co_return std::unexpected(std::move(runs.error()));
  if (runs->empty()) {
    // Raw mode writes nothing when no run is found, so its output holds JSON lines only.
    if (!options.raw) write("No runs recorded yet.\n");
    co_return CommandResult{};
  }
  // The minimum is taken in 64 bits before the cast, so a huge limit cannot be truncated. With 12
  // runs a limit of 50 gives 12, and a limit of 0 gives a table without run lines that still
  // states the total.
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(options.limit, runs->size()));
  const std::span<const RunSummary> shown(runs->data(), count);
  if (!options.raw) {
    write(runs_table(shown, runs->size(), options.pipeline));
    co_return CommandResult{};
  }
  std::string out;
  for (const RunSummary& run : shown) out += run_json_line(run);
  write(out);
  co_return CommandResult{};
}

}  // namespace kavo::cli
