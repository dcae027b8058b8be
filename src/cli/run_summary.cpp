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

std::optional<RunSummary> fold_run(std::string_view stream_id, const std::vector<Event>& events,
                                   const std::optional<std::string>& pipeline) {
  const Event* request = nullptr;
  for (const Event& event : events) {
    if (event.kind.is<events::PipelineRequested>()) {
      request = &event;
      break;
    }
  }
  if (request == nullptr) return std::nullopt;
  const auto& requested = *request->kind.get_if<events::PipelineRequested>();
  if (pipeline && *pipeline != requested.pipeline) return std::nullopt;

  RunSummary run;
  run.stream_id = std::string(stream_id);
  run.pipeline = requested.pipeline;
  run.started_at = request->timestamp;
  run.prompt = prompt_text(requested.inputs);
  bool completed = false;
  for (const Event& event : events) {
    const auto* done = event.kind.get_if<events::PipelineCompleted>();
    // Another pipeline's completion on the same stream does not end this run.
    if (!completed && done != nullptr && done->pipeline == run.pipeline) {
      completed = true;
      run.duration = duration_between(run.started_at, event.timestamp);
      run.status = done->success ? RunStatus::Ok : RunStatus::Failed;
      run.error = done->error;
    }
    const auto* forked = event.kind.get_if<events::ResumeForked>();
    if (!run.fork && forked != nullptr) {
      run.fork = ForkOrigin{forked->parent_stream_id, forked->fork_at_step};
    }
  }
  return run;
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
  // Runs that started at the same instant keep ascending stream-id order.
  std::sort(runs.begin(), runs.end(), [](const RunSummary& a, const RunSummary& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    return a.stream_id < b.stream_id;
  });
  co_return runs;
}

}  // namespace kavo::cli
