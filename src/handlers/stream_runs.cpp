/*
 * Maps run ids to the events of one run and back. A lookup first reads the stream an id names,
 * then picking replays those events through a splitter to learn how many runs there are and which
 * event belongs to which. The family reader does the same split over a stream and its step
 * streams, page by page, and also works out where each run ends. Run numbers start at 1 while
 * vectors start at 0, hence the `number - 1` indexing; owner 0 means no run.
 */
#include "handlers/stream_runs.hpp"

#include <algorithm>
#include <limits>

#include "events/store/run_reads.hpp"

namespace kavo::handlers {
namespace {

namespace asio = boost::asio;
using events::Event;

// Rows asked for per read; a page with fewer rows is taken as the last one.
constexpr std::uint64_t kFamilyPage = 4096;

}  // namespace

std::string run_id(std::string_view stream_id, std::size_t number, std::size_t count) {
  std::string id(stream_id);
  // The number appears only when it is needed to tell runs apart: run 1 of 1 in "s" is "s", run 2
  // of 3 is "s#2".
  if (count > 1) id += "#" + std::to_string(number);
  return id;
}

std::string run_id_list(std::string_view stream_id, std::size_t count) {
  std::string list;
  for (std::size_t number = 1; number <= count; ++number) {
    if (!list.empty()) list += ", ";
    list += std::string(stream_id) + "#" + std::to_string(number);
  }
  return list;
}

std::string no_such_run_message(std::string_view stream_id, std::size_t number, std::size_t count) {
  const std::string stream(stream_id);
  return "run '" + stream + "#" + std::to_string(number) + "' not found: stream '" + stream +
         "' holds " + std::to_string(count) + " run(s)";
}

std::optional<NumberedRun> split_run_id(std::string_view id) {
  // The last "#" splits the id, so "a#b#3" is run 3 of stream "a#b". A "#" at the very start would
  // leave no stream name.
  const std::size_t mark = id.rfind('#');
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view digits = id.substr(mark + 1);
  // "#0" reads as a number, so that it is refused like any run the stream does
  // not hold; other leading zeros make no run id.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  if (digits.front() == '0' && digits.size() > 1) return std::nullopt;
  std::size_t number = 0;
  for (unsigned char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return NumberedRun{std::string(id.substr(0, mark)), number};
}

asio::awaitable<std::expected<RunLookup, events::store::StoreError>> look_up_run(
    events::store::EventStorePtr store, std::string id) {
  auto exact = co_await store->read_stream(id, 1);
  if (!exact) co_return std::unexpected(std::move(exact.error()));
  // The exact id wins: when a stream named "s#2" has events, the id is not split and carries no
  // number.
  if (!exact->empty()) co_return RunLookup{std::move(id), std::nullopt, std::move(*exact)};
  if (auto numbered = split_run_id(id)) {
    auto events = co_await store->read_stream(numbered->stream_id, 1);
    if (!events) co_return std::unexpected(std::move(events.error()));
    if (!events->empty()) {
      co_return RunLookup{std::move(numbered->stream_id), numbered->number, std::move(*events)};
    }
  }
  co_return RunLookup{std::move(id), std::nullopt, {}};
}

std::expected<PickedRun, PickError> pick_run(const RunLookup& lookup) {
  if (lookup.events.empty()) return std::unexpected(PickError{PickFailure::NoEvents, {}});
  events::RunSplitter splitter;
  std::vector<std::size_t> owners;
  owners.reserve(lookup.events.size());
  // `owners` runs parallel to the events. Two passes are needed because the run count, which
  // decides the run's id and whether the pick is valid, is known only after the last event.
  for (const Event& event : lookup.events) owners.push_back(splitter.add(event));
  const std::size_t count = splitter.runs().size();
  const std::size_t number = lookup.number.value_or(1);
  // Applies to a plain id only; "s#1" on a stream without runs falls through to the NoSuchRun
  // message with a count of 0.
  if (count == 0 && !lookup.number) return std::unexpected(PickError{PickFailure::NotARun, {}});
  // Must come before the `number - 1` index below, which would wrap for 0.
  if (number == 0 || number > count) {
    return std::unexpected(
        PickError{PickFailure::NoSuchRun, no_such_run_message(lookup.stream_id, number, count)});
  }
  if (!lookup.number && count > 1) {
    return std::unexpected(
        PickError{PickFailure::SeveralRuns,
                  "stream '" + lookup.stream_id + "' holds " + std::to_string(count) +
                      " runs; name one of them: " + run_id_list(lookup.stream_id, count)});
  }
  PickedRun picked;
  picked.stream_id = lookup.stream_id;
  picked.run_id = run_id(lookup.stream_id, number, count);
  picked.count = count;
  picked.run = splitter.runs()[number - 1];
  for (std::size_t i = 0; i < lookup.events.size(); ++i) {
    if (owners[i] == number) picked.events.push_back(lookup.events[i]);
  }
  return picked;
}

asio::awaitable<std::expected<RunFamily, events::store::StoreError>> read_run_family(
    events::store::EventStorePtr store, std::string stream_id) {
  // Marks a run whose end has not been found; a run that keeps it extends to the end of the log.
  constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();
  RunFamily family;
  events::RunSplitter splitter;
  std::uint64_t cursor = 0;
  while (true) {
    auto page =
        co_await events::store::read_run_with_global_seq(store, stream_id, cursor, kFamilyPage);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (auto& row : *page) {
      const std::size_t owner = splitter.add(row.second);
      // Grows the list when the splitter opens a run and leaves earlier ends alone. It has to
      // precede the indexing by `owner - 1`.
      family.ends.resize(splitter.runs().size(), kOpen);
      // The first completion sets the end and later ones do not move it. The event type alone is
      // not enough: the splitter must also have recorded a completion for that run.
      if (owner != 0 && family.ends[owner - 1] == kOpen &&
          row.second.kind.get_if<events::PipelineCompleted>() &&
          splitter.runs()[owner - 1].completion) {
        family.ends[owner - 1] = row.first;
      }
      // A later run that starts while an earlier one never completed (its
      // process died unrecorded): the earlier one ends there.
      if (owner > 1 && row.second.kind.get_if<events::WorkflowStarted>()) {
        for (std::size_t earlier = 0; earlier + 1 < owner; ++earlier) {
          // If run 1 is still open when run 2 starts at row 50, run 1 ends at 49; a run with a
          // known end keeps it.
          if (family.ends[earlier] == kOpen) family.ends[earlier] = row.first - 1;
        }
      }
      family.owners.push_back(owner);
      family.rows.push_back(std::move(row));
    }
    // When the rows fill the last page exactly, one more read returns an empty page and stops the
    // loop here.
    if (page->size() < kFamilyPage) break;
    // The page's rows have been moved out, so the last position is taken from the family; a full
    // page guarantees there is one.
    cursor = family.rows.back().first;
  }
  family.runs = splitter.runs();
  co_return family;
}

}  // namespace kavo::handlers
