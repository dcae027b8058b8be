// A run is not stored as a record: it is folded back from the events of its
// stream, which may hold several runs (handlers/stream_runs.hpp splits them).
// The run listing, the run-observability tools and the terminal browser all
// read runs through collect_run_summaries.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/display_text.hpp"
#include "events/event.hpp"
#include "events/run_splitter.hpp"
#include "events/store/event_store.hpp"
#include "util/time/time.hpp"

namespace kavo::cli {

// NotRun: a request a command without a router recorded as taken; nothing
// will ever run it.
enum class RunStatus { Running, Ok, Failed, NotRun };

// The `error` of a run that will never run.
inline constexpr std::string_view kNotRunReason =
    "recorded by a command that runs no router (`kavo run`, `kavo resume` or `kavo mcp "
    "serve`); only `kavo serve` runs connector requests";

// "running", "ok", "FAIL" or "not_run".
[[nodiscard]] std::string_view run_status_text(RunStatus status);

struct ForkOrigin {
  std::string parent_stream_id;
  std::string fork_at_step;

  friend bool operator==(const ForkOrigin&, const ForkOrigin&) = default;
};

struct RunSummary {
  std::string stream_id;
  std::string run_id;  // "{stream}#{n}", or the stream id while it holds one run
  std::size_t run_number = 1;
  std::string pipeline;
  util::UtcTime started_at;
  std::optional<SignedDuration> duration;  // none while the run has no completion
  RunStatus status = RunStatus::Running;
  std::string prompt;  // the inputs as sorted "key=value" texts; empty without inputs
  std::optional<std::string> error;
  std::optional<ForkOrigin> fork;

  friend bool operator==(const RunSummary&, const RunSummary&) = default;
};

// The inputs as "key=value" texts, a value of more than 40 characters cut to
// at most 40 bytes and "…", sorted and joined with single blanks.
[[nodiscard]] std::string prompt_text(const std::map<std::string, std::string>& inputs);

// The ids of requests (as text) whose claim was settled though no run of
// them ever started: recorded by a command that runs no router.
using NotRunRequests = std::set<std::string, std::less<>>;

// The summary of one run of a stream holding `count` runs; none when
// `pipeline` is given and names another pipeline.
[[nodiscard]] std::optional<RunSummary> summary_of(std::string_view stream_id,
                                                   const events::StreamRun& run, std::size_t count,
                                                   const std::optional<std::string>& pipeline,
                                                   const NotRunRequests& not_run);

// The summaries of every run a split stream holds, in request order.
void append_summaries(std::vector<RunSummary>& out, std::string_view stream_id,
                      const events::RunSplitter& splitter,
                      const std::optional<std::string>& pipeline, const NotRunRequests& not_run);

// A request of a stream whose run neither started nor finished: only these
// can be recorded-only ones.
struct UnstartedRequest {
  std::string stream_id;
  std::string request_id;
};

void append_unstarted_requests(std::vector<UnstartedRequest>& out, std::string_view stream_id,
                               const events::RunSplitter& splitter);

// Which of `unstarted` were recorded as never to run. Errors: "failed to read
// request claims: {}".
boost::asio::awaitable<std::expected<NotRunRequests, std::string>> not_run_requests(
    events::store::EventStorePtr store, std::vector<UnstartedRequest> unstarted);

// Newest first; equal start times in ascending stream-id order, then in the
// stream's order of runs.
void sort_runs(std::vector<RunSummary>& runs);

// The runs of a store kept up to date by reading only what was appended since
// the last refresh. Every refresh yields what collect_run_summaries would.
class RunIndex {
 public:
  // Reads the events above the highest global id seen; starts over from the
  // beginning when the log's highest id fell below it (rows deleted, store
  // replaced). Errors: "failed to list streams: {}".
  boost::asio::awaitable<std::expected<std::vector<RunSummary>, std::string>> refresh(
      events::store::EventStorePtr store);

  // Whether the last refresh had to start over.
  [[nodiscard]] bool started_over() const { return started_over_; }

 private:
  std::map<std::string, events::RunSplitter, std::less<>> streams_;
  // Once found, a recorded-only request stays so: no run ever takes it.
  NotRunRequests not_run_;
  std::uint64_t mark_ = 0;
  bool started_over_ = false;
};

// Every run of the store (of one pipeline when given), newest first; equal
// start times keep ascending stream-id order. The first read error ends the call.
boost::asio::awaitable<std::expected<std::vector<RunSummary>, std::string>> collect_run_summaries(
    events::store::EventStorePtr store, std::optional<std::string> pipeline);

}  // namespace kavo::cli
