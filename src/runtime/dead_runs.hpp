// Runs whose process ended before they finished (killed, crashed, or the
// machine's power cut) would otherwise look as if they were still running.
// Each run notes its process under a key of its own while it runs; a command
// that builds a runtime closes the runs of processes known to be gone with a
// failed PipelineCompleted, which keeps their completed steps resumable.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/bus.hpp"
#include "events/run_writes.hpp"
#include "util/id/uuid.hpp"

namespace kavo::runtime {

// The error of a run closed because its process is gone; {} is the pid.
inline constexpr const char* kRunProcessEnded =
    "the process running it (pid {}) ended before the run finished";

// Closes every run whose owning process is gone (known dead by /proc, or of
// another pid namespace and no longer renewing its note); the run streams closed,
// in key order (a stream twice when two of its runs died). Store failures
// leave the runs as they are.
[[nodiscard]] boost::asio::awaitable<std::vector<std::string>> settle_dead_runs(
    events::EventBusPtr bus, std::string proc_root = "/proc");

// The note a run leaves while it runs: set by the run when it starts, read by
// whoever records the run's completion (the run itself, serve's router, an MCP
// task), possibly from another strand.
class RunOwnerNote {
 public:
  struct Noted {
    std::string key;
    events::store::RequestOwner owner;
  };

  void set(Noted noted);
  // None until a note was recorded, and when none could be.
  [[nodiscard]] std::optional<Noted> get() const;

  // How a run that ends on its own is completed: its PipelineCompleted but
  // the pipeline's name, as whoever records it (the run or its caller) will.
  struct Completion {
    bool success = false;
    std::optional<std::string> final_output;
    std::optional<std::string> error;
  };

  // Who records the run's end. A stop of many runs at once records theirs in
  // one write (runtime/stopped_runs.hpp); a run whose end it took records neither
  // its WorkflowCompleted nor its PipelineCompleted, and nor does its caller.
  //
  // For the stop: the note, unless the run began recording its end or has
  // none yet.
  [[nodiscard]] std::optional<Noted> take_end();
  // The stop could not record the end: the run records it after all.
  void give_back_end();
  // For the run and its caller, before they record its end: false when a stop
  // took it. `completion`, when given, is the one they are about to record (a
  // later one replaces it): a stop that comes before it is written records it
  // in its own write, the run's several writes being queued behind the work of
  // the runs it stops.
  [[nodiscard]] bool keep_end(std::optional<Completion> completion = std::nullopt);
  [[nodiscard]] bool end_taken() const;
  // For the stop: the note and the completion of a run that keeps its own
  // end and has not recorded it yet. Both writes append it through the note's
  // owner record, which the first removes: it is recorded once.
  [[nodiscard]] std::optional<std::pair<Noted, Completion>> kept_completion() const;
  // The completion was recorded (or another process had closed the run).
  void completion_recorded();

 private:
  enum class EndBy { Undecided, Run, Stop };

  mutable std::mutex mutex_;
  std::optional<Noted> noted_;
  EndBy end_by_ = EndBy::Undecided;
  std::optional<Completion> completion_;
  bool recorded_ = false;
};
using RunOwnerNotePtr = std::shared_ptr<RunOwnerNote>;

// Notes this process as the one running the run `run_id` of `stream_id` and
// keeps what was recorded in `note`. Through `writes`, the run's, a note the
// locked log refuses is tried again as the run's other writes are, and one
// lost for good is said and fails the run; without them a failed note only
// means the run cannot be told dead later.
boost::asio::awaitable<void> record_run_owner(events::store::EventStorePtr store,
                                              std::string stream_id, util::Uuid run_id,
                                              RunOwnerNotePtr note,
                                              events::RunWritesPtr writes = nullptr);

// Keeps in `note` the note a claiming start recorded with the run's
// WorkflowStarted (events::store::ClaimStep::Start), as record_run_owner would.
void keep_claimed_run_note(const RunOwnerNotePtr& note, std::string_view stream_id,
                           const util::Uuid& run_id);

// Publishes a run's PipelineCompleted and removes its note in one step, which
// also completes the run's claim on the request it answers. When the note is
// gone, another process has closed the run already (it took this process for
// dead) and nothing is published. A run without a note that answers the
// request `request_id` finishes its claim with the completion (nothing is
// published when another run has the request); any other publishes plainly.
// True when the completion was recorded; false, with nothing written, when a
// stop recorded the run's end, or when the write was lost.
//
// Through `writes` (the run's, or the caller's) a completion the log refuses
// as busy is tried again as the run's other writes are, and one lost for good
// is said and kept as the run's failed completion, for a stop to record.
// Without them it is tried once.
boost::asio::awaitable<bool> publish_run_completion(
    events::EventBusPtr bus, const RunOwnerNotePtr& note, events::Event completion,
    std::optional<util::Uuid> request_id = std::nullopt, events::RunWritesPtr writes = nullptr);

}  // namespace kavo::runtime
