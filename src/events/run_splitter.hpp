// The runs of one stream. A run is what one PipelineRequested started, and a
// stream may hold any number of them one after another: a chat, or every
// message of a connector. Whatever shows, picks, forks or closes one run
// splits its stream here, so that all of them agree on which events are
// whose, and on where each run begins and ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "events/event.hpp"
#include "util/time/time.hpp"

namespace kavo::events {

struct RunCompletion {
  util::UtcTime at;
  bool success = false;
  std::optional<std::string> error;

  friend bool operator==(const RunCompletion&, const RunCompletion&) = default;
};

struct StreamRun {
  std::size_t number = 0;  // 1-based, in the stream's order of requests
  util::Uuid request_id;
  util::UtcTime requested_at;
  PipelineRequested request;
  // The request's own, else the one its WorkflowStarted carries (serve gives a
  // request without one a fresh id); the run's events carry it.
  std::optional<util::Uuid> correlation_id;
  bool started = false;  // a WorkflowStarted it caused, or one it owns, was seen
  std::optional<RunCompletion> completion;
  std::optional<ResumeForked> fork;  // the run's first fork marker

  friend bool operator==(const StreamRun&, const StreamRun&) = default;
};

// Splits a stream's events into runs, one event at a time in log order: the
// stream's own events in sequence order, or those of the stream and of its
// step streams interleaved in global order. An event's run is decided when it
// is added and never changes, so the split can go on as the log grows.
//
// - A request starts the next run.
// - A completion ends the first unfinished run of its pipeline that carries
//   its correlation id; else the first unfinished run of its pipeline that
//   has none (a request refused before it ran, which serve gave a fresh id);
//   else the first unfinished run of its pipeline. One seen before the
//   stream's first request ends that first run, when of its pipeline (a
//   stream read in any order still ends its single run).
// - A start that names no cause and carries a correlation id no run has was
//   written before starts named their request: it starts the earliest
//   request without a correlation id that has not started, of the pipeline
//   its message names ("pipeline: {name}"), and gives that run its id.
// - Another event carrying a correlation id belongs to the unfinished run
//   with that id, else to the last run with it; to none when no run has it
//   (the message that a connector records before its request, say).
// - An event without one belongs to the run being executed: the last
//   unfinished run that has started; else to the last run that started
//   (what a finished run leaves after its completion); else to the first
//   unfinished run, else the last run.
class RunSplitter {
 public:
  // What each run keeps of its events. A split kept for a long time (a
  // server's, between calls) needs only where runs begin and end: a request's
  // inputs, a completion's error and a fork marker may be large, and such a
  // split keeps of them the pipeline names alone.
  enum class Keeps { Everything, SplitOnly };

  RunSplitter() = default;
  explicit RunSplitter(Keeps keeps) : keeps_(keeps) {}

  // The number of the run the event belongs to; 0 for none.
  std::size_t add(const Event& event);

  [[nodiscard]] const std::vector<StreamRun>& runs() const { return runs_; }

  // About the bytes of memory the split holds (never less).
  [[nodiscard]] std::size_t bytes_held() const;

 private:
  struct EarlyCompletion {
    std::string pipeline;
    RunCompletion completion;
  };

  std::size_t add_request(const Event& event, const PipelineRequested& request);
  std::size_t add_completion(const Event& event, const PipelineCompleted& done);
  std::size_t add_start(const Event& event, const WorkflowStarted& started);
  [[nodiscard]] std::size_t owner_by_correlation(const util::Uuid& correlation) const;
  [[nodiscard]] std::size_t owner_without_correlation() const;
  void finish(std::size_t number, RunCompletion completion);

  Keeps keeps_ = Keeps::Everything;
  std::size_t text_bytes_ = 0;  // what the runs' and early completions' texts hold
  std::vector<StreamRun> runs_;
  std::vector<std::size_t> unfinished_;  // run numbers, in request order
  std::vector<EarlyCompletion> early_;
};

}  // namespace kavo::events
