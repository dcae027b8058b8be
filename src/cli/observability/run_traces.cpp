/*
 * Finds which rows of a stream belong to one of its runs without reading the whole stream anew for
 * each query. Each stream held has a split that remembers the highest row folded in, so a later
 * query reads just the rows above that mark. select() names the stream, brings its split up to
 * date, drops the least recently used splits over budget and answers with row numbers, which
 * read_family_rows() can turn into events. One mutex guards the map and the splits, and it is not
 * held across a store read.
 */
#include "cli/observability/run_traces.hpp"

#include <algorithm>
#include <utility>

#include "events/event_kind.hpp"
#include "events/store/run_reads.hpp"

namespace kavo::cli {
namespace {

namespace asio = boost::asio;
using events::store::StoreError;

constexpr std::uint64_t kPage = 4096;
// Ids that name nothing are kept too (their split is empty): a bound on them.
constexpr std::size_t kStreamBudget = 1024;

struct Named {
  std::string stream_id;
  std::optional<std::size_t> number;
};

// As handlers::look_up_run reads an id, without reading the stream.
asio::awaitable<std::expected<Named, StoreError>> name_stream(events::store::EventStorePtr store,
                                                              const std::string& id) {
  // The exact id wins: a stream really called "a#2" is taken whole before "a#2" is tried as run 2
  // of "a". If neither holds events the id is returned as given, and select() then finds no rows.
  auto exact = co_await store->last_sequence(id);
  if (!exact) co_return std::unexpected(std::move(exact.error()));
  if (*exact > 0) co_return Named{id, std::nullopt};
  if (auto numbered = handlers::split_run_id(id)) {
    auto held = co_await store->last_sequence(numbered->stream_id);
    if (!held) co_return std::unexpected(std::move(held.error()));
    if (*held > 0) co_return Named{std::move(numbered->stream_id), numbered->number};
  }
  co_return Named{id, std::nullopt};
}

}  // namespace

std::size_t RunTraces::Trace::bytes() const {
  // sizeof does not evaluate front(), so an empty vector is fine here. row_bytes stands for the
  // inner vectors, kept as a running sum so that they need not be walked.
  return sizeof(*this) + splitter.bytes_held() + owned.capacity() * sizeof(owned.front()) +
         row_bytes;
}

std::size_t RunTraces::bytes_held_locked() const {
  std::size_t total = 0;
  for (const auto& [stream, trace] : traces_) total += stream.capacity() + trace->bytes();
  return total;
}

std::size_t RunTraces::bytes_held() {
  std::lock_guard lock(mutex_);
  return bytes_held_locked();
}

std::size_t RunTraces::streams_held() {
  std::lock_guard lock(mutex_);
  return traces_.size();
}

std::shared_ptr<RunTraces::Trace> RunTraces::trace_for(const std::string& stream_id,
                                                       std::uint64_t highest) {
  std::lock_guard lock(mutex_);
  // A new stream gets a null pointer here, which the test below replaces with an empty split. A
  // call still holding a replaced split keeps it alive through its own pointer.
  auto& trace = traces_[stream_id];
  // A log whose highest row fell below what was split lost rows (or was
  // replaced): the split starts over.
  if (!trace || highest < trace->mark) trace = std::make_shared<Trace>();
  // The clock counts uses, not time; the lowest value is the first to be dropped.
  trace->last_used = ++clock_;
  return trace;
}

asio::awaitable<std::expected<void, StoreError>> RunTraces::refresh(
    events::store::EventStorePtr store, std::string stream_id, std::shared_ptr<Trace> trace) {
  while (true) {
    std::uint64_t mark = 0;
    {
      std::lock_guard lock(mutex_);
      mark = trace->mark;
    }
    auto page = co_await events::store::read_run_with_global_seq(store, stream_id, mark, kPage);
    if (!page) co_return std::unexpected(std::move(page.error()));
    {
      // Calls about the same stream may read the same rows at once: each row
      // is folded in once, in order, by whichever call comes first.
      std::lock_guard lock(mutex_);
      for (const auto& [global, event] : *page) {
        if (global <= trace->mark) continue;
        const std::size_t owner = trace->splitter.add(event);
        // Index 0 holds the rows of no run and n those of the n-th run; the vector grows when a
        // higher owner first appears.
        if (trace->owned.size() <= owner) trace->owned.resize(owner + 1);
        std::vector<Row>& rows = trace->owned[owner];
        const std::size_t before = rows.capacity();
        rows.push_back(Row{global, static_cast<std::uint16_t>(event.kind.index())});
        // Counts growth in capacity, not rows, as the budget is about memory held: most pushes add
        // nothing.
        trace->row_bytes += (rows.capacity() - before) * sizeof(Row);
        trace->mark = global;
      }
    }
    // A short page means the end was reached. With 5000 new rows the first page brings 4096 and
    // the second 904, which ends the loop; a full page always leads to another read.
    if (page->size() < kPage) co_return std::expected<void, StoreError>{};
  }
}

void RunTraces::let_go_beyond_budget(const std::string& kept) {
  std::lock_guard lock(mutex_);
  std::size_t total = bytes_held_locked();
  // Both bounds must hold. The lock is kept throughout, so subtracting each dropped entry keeps
  // the total exact without summing again.
  while (total > byte_budget_ || traces_.size() > kStreamBudget) {
    auto oldest = traces_.end();
    for (auto it = traces_.begin(); it != traces_.end(); ++it) {
      if (it->first == kept) continue;
      if (oldest == traces_.end() || it->second->last_used < oldest->second->last_used) {
        oldest = it;
      }
    }
    // The stream of this call goes last: its caller still holds its split.
    if (oldest == traces_.end()) oldest = traces_.find(kept);
    if (oldest == traces_.end()) return;
    total -= oldest->first.capacity() + oldest->second->bytes();
    traces_.erase(oldest);
  }
}

asio::awaitable<std::expected<RunRowSelection, StoreError>> RunTraces::select(
    events::store::EventStorePtr store, RunRowQuery query) {
  auto named = co_await name_stream(store, query.run_id);
  if (!named) co_return std::unexpected(std::move(named.error()));
  auto highest = co_await store->max_global_seq();
  if (!highest) co_return std::unexpected(std::move(highest.error()));
  auto trace = trace_for(named->stream_id, *highest);
  if (auto folded = co_await refresh(store, named->stream_id, trace); !folded) {
    co_return std::unexpected(std::move(folded.error()));
  }
  // Comes after the refresh, since folding rows is what makes a split grow. Even if this stream's
  // own split is dropped, the local pointer keeps it usable below.
  let_go_beyond_budget(named->stream_id);

  RunRowSelection selection;
  selection.stream_id = named->stream_id;
  std::lock_guard lock(mutex_);
  const std::size_t count = trace->splitter.runs().size();
  // A stream without requests lists what it holds: its rows of no run.
  std::size_t number = named->number.value_or(count == 0 ? 0 : 1);
  // Run numbers count from 1, so an explicit 0 is refused although index 0 exists for rows of no
  // run.
  if (named->number && (number == 0 || number > count)) {
    selection.verdict = RunRowSelection::Verdict::NoSuchRun;
    co_return selection;
  }
  if (!named->number && count > 1) {
    selection.verdict = RunRowSelection::Verdict::SeveralRuns;
    selection.message =
        "stream '" + named->stream_id + "' holds " + std::to_string(count) +
        " runs; name one of them: " + handlers::run_id_list(named->stream_id, count);
    co_return selection;
  }
  // Nothing was folded in for this number, as with an unknown stream: the selection stays empty
  // with its default verdict.
  if (number >= trace->owned.size()) co_return selection;
  const std::vector<Row>& owned = trace->owned[number];
  // Rows were folded in ascending order, so a binary search finds the first one strictly after
  // since_seq: for rows 3, 7, 9 and since 7 it is 9.
  auto row = std::upper_bound(
      owned.begin(), owned.end(), query.since_seq,
      [](std::uint64_t since, const Row& candidate) { return since < candidate.global; });
  for (; row != owned.end() && selection.rows.size() < query.limit; ++row) {
    // Filtered rows do not count towards the limit, which applies to the rows selected.
    if (query.types && !query.types->contains(events::kKindNames[row->kind].kind_tag)) {
      continue;
    }
    selection.rows.push_back(row->global);
  }
  co_return selection;
}

asio::awaitable<std::expected<std::vector<std::pair<std::uint64_t, events::Event>>, StoreError>>
read_family_rows(events::store::EventStorePtr store, std::string stream_id,
                 std::vector<std::uint64_t> ids) {
  std::vector<std::pair<std::uint64_t, events::Event>> kept;
  if (ids.empty()) co_return kept;
  kept.reserve(ids.size());
  // The ids must be ascending and start above 0: the cursor is the row before the first one
  // wanted, and the loop below walks rows and ids in step.
  std::uint64_t cursor = ids.front() - 1;
  auto wanted = ids.begin();
  while (wanted != ids.end()) {
    // Other runs' rows may lie between: a page a little larger than what is
    // still wanted.
    const auto still = static_cast<std::uint64_t>(ids.end() - wanted);
    auto page = co_await events::store::read_run_with_global_seq(
        store, stream_id, cursor, std::max<std::uint64_t>(still, 256));
    if (!page) co_return std::unexpected(std::move(page.error()));
    // No rows are left after the cursor, so the ids still wanted are gone and are left out of the
    // result without an error.
    if (page->empty()) break;
    for (auto& row : *page) {
      while (wanted != ids.end() && *wanted < row.first) ++wanted;  // a row gone since
      if (wanted == ids.end()) break;
      if (*wanted == row.first) {
        kept.push_back(std::move(row));
        ++wanted;
      }
    }
    // Moves past the whole page, wanted rows or not, so each read makes progress. The row number
    // is still readable after the move above, as moving an integer copies it.
    cursor = page->back().first;
  }
  co_return kept;
}

}  // namespace kavo::cli
