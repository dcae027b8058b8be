/*
 * Folds the events of each stream into run summaries. collect_run_summaries reads the whole store
 * on each call, while RunIndex::refresh keeps its splitters and reads only what was added. Both go
 * through the same steps: split the events by stream, gather the requests that neither started nor
 * finished, ask the store which of them were settled without a run, then build the summaries and
 * sort them. The store has to be asked before the summaries are built, because summary_of needs
 * the answer to tell NotRun from Running.
 */
#include "cli/run_summary.hpp"

#include <algorithm>

#include "events/store/request_owner.hpp"
#include "handlers/stream_runs.hpp"
#include "util/text/cut.hpp"

namespace kavo::cli {
namespace {

using events::Event;

constexpr std::size_t kValueChars = 40;

std::string input_text(const std::string& key, const std::string& value) {
  std::string out = key + "=";
  // A value over 40 characters is cut to 40 bytes; one of 40 characters or
  // fewer stays whole however many bytes those characters take.
  if (char_count(value) > kValueChars) {
    // The test counts characters but the cut counts bytes: 41 two-byte characters become the first
    // 20 of them and the ellipsis, 41 ASCII characters become 40 and the ellipsis.
    out.append(util::cut_at_char_boundary(value, kValueChars));
    out += "\u2026";
  } else {
    out += value;
  }
  return out;
}

}  // namespace

std::string_view run_status_text(RunStatus status) {
  switch (status) {
    case RunStatus::Running:
      return "running";
    case RunStatus::Ok:
      return "ok";
    case RunStatus::Failed:
      return "FAIL";
    case RunStatus::NotRun:
      return "not_run";
  }
  return "running";
}

std::string prompt_text(const std::map<std::string, std::string>& inputs) {
  std::vector<std::string> texts;
  texts.reserve(inputs.size());
  for (const auto& [key, value] : inputs) texts.push_back(input_text(key, value));
  // The map's key order is not enough, since the "=" takes part in the comparison: keys "a" and
  // "a-b" come in that order, but "a-b=2" sorts before "a=1".
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const std::string& text : texts) {
    // Every text holds at least its "=", so `out` is empty only before the first one.
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out;
}

// A completion decides the status before anything else is looked at. Without one, a run is NotRun
// only if it never started and its request is in `not_run`; in all other cases, an unstarted
// request still waiting included, it keeps the default Running and has no duration.
std::optional<RunSummary> summary_of(std::string_view stream_id, const events::StreamRun& run,
                                     std::size_t count, const std::optional<std::string>& pipeline,
                                     const NotRunRequests& not_run) {
  if (pipeline && *pipeline != run.request.pipeline) return std::nullopt;
  RunSummary summary;
  summary.stream_id = std::string(stream_id);
  summary.run_id = handlers::run_id(stream_id, run.number, count);
  summary.run_number = run.number;
  summary.pipeline = run.request.pipeline;
  summary.started_at = run.requested_at;
  summary.prompt = prompt_text(run.request.inputs);
  if (run.completion) {
    summary.duration = duration_between(summary.started_at, run.completion->at);
    summary.status = run.completion->success ? RunStatus::Ok : RunStatus::Failed;
    summary.error = run.completion->error;
  } else if (!run.started && not_run.contains(run.request_id.to_string())) {
    summary.status = RunStatus::NotRun;
    summary.error = std::string(kNotRunReason);
  }
  if (run.fork) summary.fork = ForkOrigin{run.fork->parent_stream_id, run.fork->fork_at_step};
  return summary;
}

void append_summaries(std::vector<RunSummary>& out, std::string_view stream_id,
                      const events::RunSplitter& splitter,
                      const std::optional<std::string>& pipeline, const NotRunRequests& not_run) {
  const auto& runs = splitter.runs();
  for (const events::StreamRun& run : runs) {
    // The count covers all runs of the stream, also those the pipeline filter drops, so a run
    // keeps the same id with and without a filter.
    if (auto summary = summary_of(stream_id, run, runs.size(), pipeline, not_run)) {
      out.push_back(std::move(*summary));
    }
  }
}

void append_unstarted_requests(std::vector<UnstartedRequest>& out, std::string_view stream_id,
                               const events::RunSplitter& splitter) {
  for (const events::StreamRun& run : splitter.runs()) {
    if (!run.started && !run.completion) {
      out.push_back({std::string(stream_id), run.request_id.to_string()});
    }
  }
}

// Yields the requests that are claimed but have no owner note. Of three requests A, B and C, with
// A and B claimed and a note for B, only A is returned; C is unclaimed and may still be run.
// `unstarted` is taken by value because it is read again after each co_await. Notes are looked up
// only for claimed requests, and an empty list skips the store read it would feed.
boost::asio::awaitable<std::expected<NotRunRequests, std::string>> not_run_requests(
    events::store::EventStorePtr store, std::vector<UnstartedRequest> unstarted) {
  const auto fail = [](const events::store::StoreError& error) {
    return std::unexpected("failed to read request claims: " + error.message());
  };
  std::vector<std::string> ids;
  for (const auto& request : unstarted) ids.push_back(request.request_id);
  if (ids.empty()) co_return NotRunRequests{};
  // A run takes its claim with its first event (its start), and a refused
  // request is claimed with its completion. The one other claim written
  // before a start is a task's, taken with its request together with the
  // owner note its run is closed by: a claim without such a note, on a
  // request that neither started nor finished, was settled as the request
  // was recorded.
  auto claimed = co_await store->claimed_requests(std::move(ids));
  if (!claimed) co_return fail(claimed.error());
  std::vector<std::string> notes;
  for (const auto& request : unstarted) {
    if (claimed->contains(request.request_id)) {
      notes.push_back(events::store::run_owner_key(request.stream_id, request.request_id));
    }
  }
  if (notes.empty()) co_return NotRunRequests{};
  auto noted = co_await store->request_owners(std::move(notes));
  if (!noted) co_return fail(noted.error());
  NotRunRequests not_run;
  for (const auto& request : unstarted) {
    if (claimed->contains(request.request_id) &&
        !noted->contains(events::store::run_owner_key(request.stream_id, request.request_id))) {
      not_run.insert(request.request_id);
    }
  }
  co_return not_run;
}

void sort_runs(std::vector<RunSummary>& runs) {
  // std::sort does not keep the order of equal elements, so the comparator itself has to settle
  // ties, down to the run number within a stream.
  std::sort(runs.begin(), runs.end(), [](const RunSummary& a, const RunSummary& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    if (a.stream_id != b.stream_id) return a.stream_id < b.stream_id;
    return a.run_number < b.run_number;
  });
}

boost::asio::awaitable<std::expected<std::vector<RunSummary>, std::string>> RunIndex::refresh(
    events::store::EventStorePtr store) {
  constexpr std::uint64_t kPage = 4096;
  const auto fail = [](const events::store::StoreError& error) {
    return std::unexpected("failed to list streams: " + error.message());
  };
  auto highest = co_await store->max_global_seq();
  if (!highest) co_return fail(highest.error());
  // With a mark of 900 and a highest id of 120 the log is no longer the one that was split, so the
  // splitters are dropped and reading begins at 0 again.
  started_over_ = *highest < mark_;
  if (started_over_) {
    streams_.clear();
    mark_ = 0;
  }
  // The mark passes a page only once all of it is split, and a failed read
  // splits nothing: no event is split twice.
  while (true) {
    auto page = co_await store->read_all_with_global_seq(mark_, kPage);
    if (!page) co_return fail(page.error());
    for (const auto& [global, event] : *page) {
      auto it = streams_.find(event.stream_id);
      if (it == streams_.end()) {
        it = streams_.emplace(event.stream_id, events::RunSplitter{}).first;
      }
      (void)it->second.add(event);
    }
    // A full page may be the last one: 8192 new events take two full pages and a third, empty
    // read, for which back() must not be called.
    if (!page->empty()) mark_ = std::max(mark_, page->back().first);
    if (page->size() < kPage) break;
  }
  if (started_over_) not_run_.clear();
  std::vector<UnstartedRequest> unstarted;
  for (const auto& [stream_id, splitter] : streams_) {
    append_unstarted_requests(unstarted, stream_id, splitter);
  }
  // Requests already known as not run are left out, so the store is asked only about the undecided
  // ones.
  std::erase_if(unstarted,
                [this](const UnstartedRequest& r) { return not_run_.contains(r.request_id); });
  auto found = co_await not_run_requests(store, std::move(unstarted));
  if (!found) co_return std::unexpected(std::move(found.error()));
  not_run_.merge(*found);
  // Summaries are rebuilt for all streams, not just those with new events, and without a pipeline
  // filter; picking one pipeline is left to the caller.
  std::vector<RunSummary> runs;
  for (const auto& [stream_id, splitter] : streams_) {
    append_summaries(runs, stream_id, splitter, std::nullopt, not_run_);
  }
  sort_runs(runs);
  co_return runs;
}

boost::asio::awaitable<std::expected<std::vector<RunSummary>, std::string>> collect_run_summaries(
    events::store::EventStorePtr store, std::optional<std::string> pipeline) {
  auto streams = co_await store->list_streams();
  if (!streams) co_return std::unexpected("failed to list streams: " + streams.error().message());
  std::vector<std::pair<std::string, events::RunSplitter>> split;
  std::vector<UnstartedRequest> unstarted;
  for (const auto& [stream_id, count] : *streams) {
    auto events = co_await store->read_stream(stream_id, 1);
    if (!events) {
      co_return std::unexpected("failed to read stream " + stream_id + ": " +
                                events.error().message());
    }
    events::RunSplitter splitter;
    for (const Event& event : *events) (void)splitter.add(event);
    // This has to come before the move below, which empties `splitter`. The pipeline filter is
    // applied only when the summaries are built, so requests of other pipelines are looked up too.
    append_unstarted_requests(unstarted, stream_id, splitter);
    split.emplace_back(stream_id, std::move(splitter));
  }
  auto not_run = co_await not_run_requests(store, std::move(unstarted));
  if (!not_run) co_return std::unexpected(std::move(not_run.error()));
  std::vector<RunSummary> runs;
  for (const auto& [stream_id, splitter] : split) {
    append_summaries(runs, stream_id, splitter, pipeline, *not_run);
  }
  sort_runs(runs);
  co_return runs;
}

}  // namespace kavo::cli
