/*
 * Finds the run that an event of a stream belongs to and keeps a record of each run. Requests,
 * completions and starts have rules of their own; what these leave unclaimed goes to an owner
 * found by correlation id or, without one, by which run is being executed. Run numbers are 1-based
 * positions in runs_, which only grows, and 0 means no run. unfinished_ holds the numbers without
 * a completion in ascending order, and early_ is filled only before the first request.
 */
#include "events/run_splitter.hpp"

#include <algorithm>
#include <string_view>

namespace kavo::events {
namespace {

constexpr std::string_view kPipelinePrefix = "pipeline: ";

// A text's buffer, counted whole even when it lies inside the string.
std::size_t text_bytes(const std::string& text) {
  return text.capacity();
}

std::size_t text_bytes(const std::optional<std::string>& text) {
  return text ? text_bytes(*text) : 0;
}

std::size_t text_bytes(const std::optional<RunCompletion>& completion) {
  return completion ? text_bytes(completion->error) : 0;
}

std::size_t text_bytes(const std::optional<ResumeForked>& fork) {
  if (!fork) return 0;
  return text_bytes(fork->parent_stream_id) + text_bytes(fork->fork_at_step);
}

std::size_t text_bytes(const StreamRun& run) {
  // A map node holds its pair and three pointers, a colour and some padding.
  constexpr std::size_t kNode = sizeof(std::pair<const std::string, std::string>) + 32;
  std::size_t bytes = text_bytes(run.request.pipeline);
  for (const auto& [name, value] : run.request.inputs) {
    bytes += kNode + text_bytes(name) + text_bytes(value);
  }
  return bytes + text_bytes(run.completion) + text_bytes(run.fork);
}

}  // namespace

// Counts capacity, not size, since reserved slots take memory too. The texts come from the running
// total text_bytes_, so no run is walked here; a change to any kept text must adjust that total as
// well.
std::size_t RunSplitter::bytes_held() const {
  return sizeof(*this) + runs_.capacity() * sizeof(StreamRun) +
         unfinished_.capacity() * sizeof(std::size_t) +
         early_.capacity() * sizeof(EarlyCompletion) + text_bytes_;
}

std::size_t RunSplitter::add(const Event& event) {
  if (const auto* request = event.kind.get_if<PipelineRequested>()) {
    return add_request(event, *request);
  }
  if (const auto* done = event.kind.get_if<PipelineCompleted>()) {
    // Zero is not the end: a completion that closes no unfinished run, such as a second one for
    // the same run, still goes through the general ownership rules below.
    if (std::size_t number = add_completion(event, *done)) return number;
  }
  if (const auto* started = event.kind.get_if<WorkflowStarted>()) {
    if (std::size_t number = add_start(event, *started)) return number;
  }
  const std::size_t owner = event.correlation_id ? owner_by_correlation(*event.correlation_id)
                                                 : owner_without_correlation();
  if (owner == 0) return 0;
  StreamRun& run = runs_[owner - 1];
  if (event.kind.get_if<WorkflowStarted>()) run.started = true;
  if (const auto* forked = event.kind.get_if<ResumeForked>();
      forked && !run.fork && keeps_ == Keeps::Everything) {
    run.fork = *forked;
    text_bytes_ += text_bytes(run.fork);
  }
  return owner;
}

std::size_t RunSplitter::add_request(const Event& event, const PipelineRequested& request) {
  StreamRun run;
  run.number = runs_.size() + 1;
  run.request_id = event.id;
  run.requested_at = event.timestamp;
  if (keeps_ == Keeps::Everything) {
    run.request = request;
  } else {
    run.request.pipeline = request.pipeline;
  }
  run.correlation_id = event.correlation_id;
  text_bytes_ += text_bytes(run);
  runs_.push_back(std::move(run));
  unfinished_.push_back(runs_.size());
  // A self-contained run opens with its request: it is being executed.
  if (event.source == "engine") runs_.back().started = true;
  if (runs_.size() == 1) {
    // Only the first request looks at early completions, and the earliest of its pipeline wins.
    // With completions of a and b waiting, a request for b ends run 1 with b's, and a's is
    // dropped. The run must already be in unfinished_, because finish removes it there.
    auto early = std::ranges::find(early_, request.pipeline, &EarlyCompletion::pipeline);
    if (early != early_.end()) finish(1, early->completion);
    for (const EarlyCompletion& left : early_) {
      text_bytes_ -= text_bytes(left.pipeline) + text_bytes(left.completion.error);
    }
    early_.clear();
  }
  return runs_.size();
}

std::size_t RunSplitter::add_completion(const Event& event, const PipelineCompleted& done) {
  RunCompletion completion{event.timestamp, done.success, done.error};
  if (keeps_ == Keeps::SplitOnly) completion.error.reset();
  if (runs_.empty()) {
    early_.push_back({done.pipeline, std::move(completion)});
    text_bytes_ += text_bytes(early_.back().pipeline) + text_bytes(early_.back().completion.error);
    return 0;
  }
  std::size_t by_correlation = 0;
  std::size_t without_correlation = 0;
  std::size_t first = 0;
  // unfinished_ ascends, so the first hit is the earliest request. With run 2 carrying id A and
  // run 3 none, both of the same pipeline, a completion with A ends 2, one with an unknown id B
  // ends 3, and one without an id ends 2.
  for (std::size_t number : unfinished_) {
    const StreamRun& run = runs_[number - 1];
    if (run.request.pipeline != done.pipeline) continue;
    // Without the first test, two absent ids would count as a match.
    if (event.correlation_id && run.correlation_id == event.correlation_id) {
      by_correlation = number;
      break;
    }
    if (!run.correlation_id && without_correlation == 0) without_correlation = number;
    if (first == 0) first = number;
  }
  // A completion whose id no run carries answers a request that had none:
  // one refused before it ran never showed the id serve gave it. Runs whose
  // id differs are another request's.
  std::size_t chosen = by_correlation;
  if (chosen == 0 && event.correlation_id) chosen = without_correlation;
  if (chosen == 0) chosen = first;
  if (chosen != 0) finish(chosen, std::move(completion));
  return chosen;
}

std::size_t RunSplitter::add_start(const Event& event, const WorkflowStarted& started) {
  if (event.causation_id) {
    // Serve names the request a run answers as the cause of its start.
    for (std::size_t number : unfinished_) {
      StreamRun& run = runs_[number - 1];
      if (run.request_id != *event.causation_id) continue;
      run.started = true;
      // From here on the run's events are found by this id through owner_by_correlation; an id the
      // request brought is kept.
      if (!run.correlation_id) run.correlation_id = event.correlation_id;
      return number;
    }
    return 0;
  }
  // Before starts named their request, serve's start of a request without a
  // correlation id carried only the fresh id serve gave it.
  if (!event.correlation_id || owner_by_correlation(*event.correlation_id) != 0) return 0;
  std::string_view named = started.user_message;
  if (!named.starts_with(kPipelinePrefix)) return 0;
  named.remove_prefix(kPipelinePrefix.size());
  for (std::size_t number : unfinished_) {
    StreamRun& run = runs_[number - 1];
    if (run.started || run.correlation_id || run.request.pipeline != named) continue;
    run.started = true;
    run.correlation_id = event.correlation_id;
    return number;
  }
  return 0;
}

void RunSplitter::finish(std::size_t number, RunCompletion completion) {
  std::optional<RunCompletion>& kept = runs_[number - 1].completion;
  text_bytes_ -= text_bytes(kept);
  kept = std::move(completion);
  text_bytes_ += text_bytes(kept);
  std::erase(unfinished_, number);
}

// Unfinished runs are searched oldest first, then all runs newest first. If runs 1, 2 and 3 share
// an id and only 1 is finished, 2 is the owner; once all are finished, it is 3. A run without an
// id never matches.
std::size_t RunSplitter::owner_by_correlation(const util::Uuid& correlation) const {
  for (std::size_t number : unfinished_) {
    if (runs_[number - 1].correlation_id == correlation) return number;
  }
  for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) {
    if (run->correlation_id == correlation) return run->number;
  }
  return 0;
}

// A waiting request does not take events from the run before it: with run 1 started and finished
// and run 2 not yet started, 1 is still the owner, and 2 takes over once it has started.
std::size_t RunSplitter::owner_without_correlation() const {
  for (auto number = unfinished_.rbegin(); number != unfinished_.rend(); ++number) {
    if (runs_[*number - 1].started) return *number;
  }
  // What a finished run leaves after its completion (a request still waiting
  // has not started anything).
  for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) {
    if (run->started) return run->number;
  }
  if (!unfinished_.empty()) return unfinished_.front();
  // The last run's number, or 0 when there are no runs.
  return runs_.size();
}

}  // namespace kavo::events
