// Runs by id: "{stream}#{n}" for the n-th request of the stream, or the plain
// stream id while the stream holds a single run. Streams are split into runs
// by events::RunSplitter.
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
#include "events/run_splitter.hpp"
#include "events/store/event_store.hpp"
#include "util/time/time.hpp"

namespace kavo::handlers {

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
  events::StreamRun run;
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
  std::vector<events::StreamRun> runs;
  // Per run (index number - 1): the global row where it ends. Its completion;
  // lacking one, the row before a later run starts; lacking that, the end of
  // the log. A step stream read up to there is what the run left behind.
  std::vector<std::uint64_t> ends;
};

[[nodiscard]] boost::asio::awaitable<std::expected<RunFamily, events::store::StoreError>>
read_run_family(events::store::EventStorePtr store, std::string stream_id);

}  // namespace kavo::handlers
