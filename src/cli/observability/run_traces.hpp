// Which rows of the log are one run's, for kavo.runs.events. A run is found
// by splitting its stream (and its step streams) from the first event on, so
// the split of every stream asked about is kept between calls and carried on
// as the log grows: a call reads only what its stream's family was appended
// since the last call about it, and finds a run's rows after a cursor without
// reading the stream's history again. Only what later calls need is kept:
// each row's id and kind, and where each run begins and ends (no inputs nor
// outputs). Beyond a budget of bytes or of streams, the streams asked about
// least recently are let go (split again when asked about again); a stream
// whose split alone exceeds the budget is split for its call and not kept.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "events/store/event_store.hpp"
#include "handlers/stream_runs.hpp"

namespace kavo::cli {

struct RunRowQuery {
  std::string run_id;
  std::uint64_t since_seq = 0;  // rows with a greater global id
  std::uint64_t limit = 50;
  std::optional<std::set<std::string, std::less<>>> types;  // kind tags
};

struct RunRowSelection {
  enum class Verdict {
    Rows,         // `rows` holds the run's rows (none, too, for an id naming nothing)
    NoSuchRun,    // "#0", or "#n" beyond the stream's runs
    SeveralRuns,  // a plain id of a stream holding several runs: `message`
  };
  Verdict verdict = Verdict::Rows;
  std::string stream_id;            // the stream whose family the rows are of
  std::vector<std::uint64_t> rows;  // global ids, ascending
  std::string message;
};

class RunTraces {
 public:
  static constexpr std::size_t kDefaultByteBudget = std::size_t{32} << 20;

  explicit RunTraces(std::size_t byte_budget = kDefaultByteBudget) : byte_budget_(byte_budget) {}

  // The id is read as the run tools read it: a stream the store holds, taken
  // whole; else "{stream}#{n}"; a stream without requests (or none at all)
  // yields the rows of its family that belong to no run.
  boost::asio::awaitable<std::expected<RunRowSelection, events::store::StoreError>> select(
      events::store::EventStorePtr store, RunRowQuery query);

  // About the bytes the splits kept between calls hold (never less), and how
  // many streams they are of.
  [[nodiscard]] std::size_t bytes_held();
  [[nodiscard]] std::size_t streams_held();

 private:
  struct Row {
    std::uint64_t global = 0;
    std::uint16_t kind = 0;  // EventKind index
  };
  struct Trace {
    events::RunSplitter splitter{events::RunSplitter::Keeps::SplitOnly};
    std::uint64_t mark = 0;               // the highest global id folded in
    std::vector<std::vector<Row>> owned;  // by run number; [0]: rows of no run
    std::size_t row_bytes = 0;            // what the vectors of `owned` hold
    std::uint64_t last_used = 0;

    [[nodiscard]] std::size_t bytes() const;
  };

  std::shared_ptr<Trace> trace_for(const std::string& stream_id, std::uint64_t highest);
  boost::asio::awaitable<std::expected<void, events::store::StoreError>> refresh(
      events::store::EventStorePtr store, std::string stream_id, std::shared_ptr<Trace> trace);
  void let_go_beyond_budget(const std::string& kept);
  [[nodiscard]] std::size_t bytes_held_locked() const;

  std::size_t byte_budget_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Trace>, std::less<>> traces_;
  std::uint64_t clock_ = 0;
};

// The rows of a stream's family with these global ids (ascending), read from
// the first to the last of them and nothing before.
[[nodiscard]] boost::asio::awaitable<
    std::expected<std::vector<std::pair<std::uint64_t, events::Event>>, events::store::StoreError>>
read_family_rows(events::store::EventStorePtr store, std::string stream_id,
                 std::vector<std::uint64_t> ids);

}  // namespace kavo::cli
