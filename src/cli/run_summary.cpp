#include "cli/run_summary.hpp"

#include <algorithm>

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
  }
  return "running";
}

std::string prompt_text(const std::map<std::string, std::string>& inputs) {
  std::vector<std::string> texts;
  texts.reserve(inputs.size());
  for (const auto& [key, value] : inputs) texts.push_back(input_text(key, value));
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out;
}

void RunFold::add(const Event& event) {
  if (const auto* requested = event.kind.get_if<events::PipelineRequested>()) {
    if (!request_) {
      request_ = *requested;
      requested_at_ = event.timestamp;
    }
  } else if (const auto* done = event.kind.get_if<events::PipelineCompleted>()) {
    // Only the first completion of each pipeline name can end a run; another
    // pipeline's completion on the same stream does not end this one.
    if (completions_.find(done->pipeline) == completions_.end()) {
      completions_.emplace(done->pipeline, Completion{event.timestamp, done->success, done->error});
    }
  } else if (const auto* forked = event.kind.get_if<events::ResumeForked>()) {
    if (!fork_) fork_ = ForkOrigin{forked->parent_stream_id, forked->fork_at_step};
  }
}

std::optional<RunSummary> RunFold::summary(std::string_view stream_id,
                                           const std::optional<std::string>& pipeline) const {
  if (!request_) return std::nullopt;
  if (pipeline && *pipeline != request_->pipeline) return std::nullopt;
  RunSummary run;
  run.stream_id = std::string(stream_id);
  run.pipeline = request_->pipeline;
  run.started_at = requested_at_;
  run.prompt = prompt_text(request_->inputs);
  if (auto it = completions_.find(request_->pipeline); it != completions_.end()) {
    run.duration = duration_between(run.started_at, it->second.at);
    run.status = it->second.success ? RunStatus::Ok : RunStatus::Failed;
    run.error = it->second.error;
  }
  run.fork = fork_;
  return run;
}

void sort_runs(std::vector<RunSummary>& runs) {
  std::sort(runs.begin(), runs.end(), [](const RunSummary& a, const RunSummary& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    return a.stream_id < b.stream_id;
  });
}

std::optional<RunSummary> fold_run(std::string_view stream_id, const std::vector<Event>& events,
                                   const std::optional<std::string>& pipeline) {
  RunFold fold;
  for (const Event& event : events) fold.add(event);
  return fold.summary(stream_id, pipeline);
}

boost::asio::awaitable<std::expected<std::vector<RunSummary>, std::string>> RunIndex::refresh(
    events::store::EventStorePtr store) {
  constexpr std::uint64_t kPage = 4096;
  const auto fail = [](const events::store::StoreError& error) {
    return std::unexpected("failed to list streams: " + error.message());
  };
  auto highest = co_await store->max_global_seq();
  if (!highest) co_return fail(highest.error());
  started_over_ = *highest < mark_;
  if (started_over_) {
    streams_.clear();
    mark_ = 0;
  }
  // Folding keeps only firsts, so events folded before a failed page are
  // harmless when the next refresh reads them again.
  while (true) {
    auto page = co_await store->read_all_with_global_seq(mark_, kPage);
    if (!page) co_return fail(page.error());
    for (const auto& [global, event] : *page) {
      auto it = streams_.find(event.stream_id);
      if (it == streams_.end()) it = streams_.emplace(event.stream_id, RunFold{}).first;
      it->second.add(event);
    }
    if (!page->empty()) mark_ = std::max(mark_, page->back().first);
    if (page->size() < kPage) break;
  }
  std::vector<RunSummary> runs;
  for (const auto& [stream_id, fold] : streams_) {
    if (auto run = fold.summary(stream_id, std::nullopt)) runs.push_back(std::move(*run));
  }
  sort_runs(runs);
  co_return runs;
}

boost::asio::awaitable<std::expected<std::vector<RunSummary>, std::string>> collect_run_summaries(
    events::store::EventStorePtr store, std::optional<std::string> pipeline) {
  auto streams = co_await store->list_streams();
  if (!streams) co_return std::unexpected("failed to list streams: " + streams.error().message());
  std::vector<RunSummary> runs;
  for (const auto& [stream_id, count] : *streams) {
    auto events = co_await store->read_stream(stream_id, 1);
    if (!events) {
      co_return std::unexpected("failed to read stream " + stream_id + ": " +
                                events.error().message());
    }
    if (auto run = fold_run(stream_id, *events, pipeline)) runs.push_back(std::move(*run));
  }
  sort_runs(runs);
  co_return runs;
}

}  // namespace kavo::cli
