// The runs of one stream. A run is what one PipelineRequested started, and a
// stream may hold any number of them one after another: a chat, or every
// message of a connector. Whatever shows, picks or forks one run splits its
// stream here, so that all of them agree on which events are whose and on
// the run's id: "{stream}#{n}" for the n-th request of the stream, or the
// plain stream id while the stream holds a single run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "events/event.hpp"
#include "events/store/event_store.hpp"
#include "util/time/time.hpp"

namespace kavo::handlers {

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
  events::PipelineRequested request;
  // The request's own, else the one its WorkflowStarted carries (serve gives a
  // request without one a fresh id); the run's events carry it.
  std::optional<util::Uuid> correlation_id;
  bool started = false;  // a WorkflowStarted it caused, or one it owns, was seen
  std::optional<RunCompletion> completion;
  std::optional<events::ResumeForked> fork;  // the run's first fork marker

  friend bool operator==(const StreamRun&, const StreamRun&) = default;
};

// Splits a stream's events into runs, one event at a time in log order: the
// stream's own events in sequence order, or those of the stream and of its
// step streams interleaved in global order. An event's run is decided when it
// is added and never changes, so the split can go on as the log grows.
//
// - A request starts the next run.
// - A completion ends the first unfinished run of its pipeline that carries
//   its correlation id, else the first unfinished run of its pipeline. One
//   seen before the stream's first request ends that first run, when of its
//   pipeline (a stream read in any order still ends its single run).
// - Another event carrying a correlation id belongs to the unfinished run
//   with that id, else to the last run with it; to none when no run has it
//   (the message that a connector records before its request, say).
// - An event without one belongs to the run being executed: the last
//   unfinished run that has started; else to the last run that started
//   (what a finished run leaves after its completion); else to the first
//   unfinished run, else the last run.
class RunSplitter {
 public:
  // The number of the run the event belongs to; 0 for none.
  std::size_t add(const events::Event& event);

  [[nodiscard]] const std::vector<StreamRun>& runs() const { return runs_; }

 private:
  struct EarlyCompletion {
    std::string pipeline;
    RunCompletion completion;
  };

  std::size_t add_request(const events::Event& event, const events::PipelineRequested& request);
  std::size_t add_completion(const events::Event& event, const events::PipelineCompleted& done);
  [[nodiscard]] std::size_t owner_by_correlation(const util::Uuid& correlation) const;
  [[nodiscard]] std::size_t owner_without_correlation() const;
  void finish(std::size_t number, RunCompletion completion);

  std::vector<StreamRun> runs_;
  std::vector<std::size_t> unfinished_;  // run numbers, in request order
  std::vector<EarlyCompletion> early_;
};

// The id of run `number` of a stream holding `count` runs.
[[nodiscard]] std::string run_id(std::string_view stream_id, std::size_t number, std::size_t count);

// The ids of every run of a stream holding `count` runs, joined by ", ".
[[nodiscard]] std::string run_id_list(std::string_view stream_id, std::size_t count);

// "run '{stream}#{n}' not found: stream '{stream}' holds {k} run(s)".
[[nodiscard]] std::string no_such_run_message(std::string_view stream_id, std::size_t number,
                                              std::size_t count);

struct NumberedRun {
  std::string stream_id;
  std::size_t number = 0;
};

// "{stream}#{n}" with a decimal n without leading zeros: the stream and n
// (n may be 0, which names no run). None for any other text. Whether the
// stream exists is not asked.
[[nodiscard]] std::optional<NumberedRun> split_run_id(std::string_view id);

// What an id names in the store: a stream read whole, and the run number the
// id gave. A stream id the store holds is taken as it is (also when it holds
// "#"); otherwise "{stream}#{n}" names run n of that stream. An id that names
// nothing yields itself, no number and no events.
struct RunLookup {
  std::string stream_id;
  std::optional<std::size_t> number;
  std::vector<events::Event> events;  // the whole stream, in sequence order
};

[[nodiscard]] boost::asio::awaitable<std::expected<RunLookup, events::store::StoreError>>
look_up_run(events::store::EventStorePtr store, std::string id);

// One run of a stream with the stream's events that are its own.
struct PickedRun {
  std::string stream_id;
  std::string run_id;     // as run_id() gives it
  std::size_t count = 0;  // the stream's runs
  StreamRun run;
  std::vector<events::Event> events;
};

// Why a lookup names no single run.
enum class PickFailure {
  NoEvents,     // the stream is empty or missing
  NotARun,      // the stream holds no request
  NoSuchRun,    // "#0", or "#n" beyond the stream's runs
  SeveralRuns,  // a plain id of a stream holding more than one run
};

struct PickError {
  PickFailure failure;
  std::string message;  // for NoSuchRun and SeveralRuns; empty otherwise
};

// Run n of the lookup, or the stream's only run for a plain id. The texts:
// "run '{id}' not found: stream '{stream}' holds {k} run(s)" and
// "stream '{stream}' holds {k} runs; name one of them: {ids}".
[[nodiscard]] std::expected<PickedRun, PickError> pick_run(const RunLookup& lookup);

// A stream and its step streams ("{stream}:step:{id}") as the log holds
// them, in global order, each row with the number of its run (0 for none).
struct RunFamily {
  std::vector<std::pair<std::uint64_t, events::Event>> rows;
  std::vector<std::size_t> owners;
  std::vector<StreamRun> runs;
  // Per run (index number - 1): the global row where it ends. Its completion;
  // lacking one, the row before a later run starts; lacking that, the end of
  // the log. A step stream read up to there is what the run left behind.
  std::vector<std::uint64_t> ends;
};

[[nodiscard]] boost::asio::awaitable<std::expected<RunFamily, events::store::StoreError>>
read_run_family(events::store::EventStorePtr store, std::string stream_id);

}  // namespace kavo::handlers
