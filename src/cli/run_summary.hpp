// A run is not stored as a record: it is folded back from the events of its
// stream. The run listing, the run-observability tools and the terminal
// browser all read runs through collect_run_summaries.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/display_text.hpp"
#include "events/event.hpp"
#include "events/store/event_store.hpp"
#include "util/time/time.hpp"

namespace kavo::cli {

enum class RunStatus { Running, Ok, Failed };

// "running", "ok" or "FAIL".
[[nodiscard]] std::string_view run_status_text(RunStatus status);

struct ForkOrigin {
  std::string parent_stream_id;
  std::string fork_at_step;

  friend bool operator==(const ForkOrigin&, const ForkOrigin&) = default;
};

struct RunSummary {
  std::string stream_id;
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

// What a run's events have said so far, folded one event at a time: the
// first request, the first completion of each pipeline name and the first
// fork marker. Order does not matter beyond "first": a completion read before
// its request still ends the run once the request arrives.
class RunFold {
 public:
  void add(const events::Event& event);

  // None without a request, or when `pipeline` is given and names another one.
  [[nodiscard]] std::optional<RunSummary> summary(std::string_view stream_id,
                                                  const std::optional<std::string>& pipeline) const;

 private:
  struct Completion {
    util::UtcTime at;
    bool success = false;
    std::optional<std::string> error;
  };
  std::optional<events::PipelineRequested> request_;
  util::UtcTime requested_at_;
  std::map<std::string, Completion, std::less<>> completions_;
  std::optional<ForkOrigin> fork_;
};

// Newest first; equal start times in ascending stream-id order.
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
  std::map<std::string, RunFold, std::less<>> streams_;
  std::uint64_t mark_ = 0;
  bool started_over_ = false;
};

// The run of one stream's events (in sequence order); none when the stream
// holds no request, or when `pipeline` is given and names another pipeline.
[[nodiscard]] std::optional<RunSummary> fold_run(std::string_view stream_id,
                                                 const std::vector<events::Event>& events,
                                                 const std::optional<std::string>& pipeline);

// Every run of the store (of one pipeline when given), newest first; equal
// start times keep ascending stream-id order. The first read error ends the call.
boost::asio::awaitable<std::expected<std::vector<RunSummary>, std::string>> collect_run_summaries(
    events::store::EventStorePtr store, std::optional<std::string> pipeline);

}  // namespace kavo::cli
