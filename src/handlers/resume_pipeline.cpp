#include "handlers/resume_pipeline.hpp"

#include <optional>
#include <set>
#include <utility>

#include "config/dag.hpp"
#include "handlers/input_check.hpp"
#include "handlers/resume_plan.hpp"
#include "handlers/run_pipeline.hpp"
#include "handlers/stream_runs.hpp"

namespace kavo::handlers {
namespace {

namespace asio = boost::asio;

using Outcome = std::expected<ResumeOutcome, std::string>;

std::string detail_stream(const std::string& run_stream, const std::string& step) {
  return run_stream + ":step:" + step;
}

// What a frozen step hands the new run: its output and, for an ask step, the
// recorded answer that is copied between its markers.
struct FrozenStep {
  std::string id;
  std::string output;
  std::optional<events::Event> answer;
  std::vector<events::Event> details;  // copied to the new run's step stream
};

// The output of an agent or tool step from its recorded details: the last
// final model reply, else the last tool result.
std::optional<std::string> output_from_details(const std::vector<events::Event>& details) {
  for (auto it = details.rbegin(); it != details.rend(); ++it) {
    const auto* reply = it->kind.get_if<events::LlmCallCompleted>();
    if (!reply || reply->has_tool_calls) continue;
    if (reply->response_message) {
      const auto* assistant = std::get_if<llm::Message::Assistant>(&reply->response_message->value);
      if (assistant && assistant->content) return *assistant->content;
    }
    return reply->content_preview;
  }
  for (auto it = details.rbegin(); it != details.rend(); ++it) {
    const auto* done = it->kind.get_if<events::ToolCallCompleted>();
    if (done) return done->result.empty() ? done->result_preview : done->result;
  }
  return std::nullopt;
}

// An ask step's answer in the parent's run stream: the one caused by the
// step's first start marker (copied there by an earlier resume), else the
// answer to the request that marker caused. Error answers do not count.
std::optional<events::Event> recorded_answer(const std::vector<events::Event>& parent,
                                             const std::string& step) {
  const events::Event* started = nullptr;
  for (const auto& event : parent) {
    const auto* node = event.kind.get_if<events::WorkflowNodeStarted>();
    if (node && node->node_id == step) {
      started = &event;
      break;
    }
  }
  if (!started) return std::nullopt;
  std::set<std::string> requests;
  for (const auto& event : parent) {
    const auto* asked = event.kind.get_if<events::ReasoningRequested>();
    if (asked && event.causation_id == started->id) requests.insert(asked->request_id);
  }
  const events::Event* by_request = nullptr;
  for (const auto& event : parent) {
    const auto* answer = event.kind.get_if<events::ReasoningAnswered>();
    if (!answer || answer->is_error) continue;
    if (event.causation_id == started->id) return event;
    if (!by_request && requests.contains(answer->request_id)) by_request = &event;
  }
  if (by_request) return *by_request;
  return std::nullopt;
}

const config::PipelineStep* find_step(const config::PipelineConfig& pipeline,
                                      const std::string& id) {
  for (const auto& step : pipeline.steps) {
    if (step.id == id) return &step;
  }
  return nullptr;
}

// What the forked run's stream and step streams held: the run's own events
// of its stream, and each step stream's events up to a cut.
class ParentRecord {
 public:
  ParentRecord(RunFamily family, const ResumePlan& plan)
      : family_(std::move(family)), stream_(plan.parent_stream), number_(plan.parent_run) {
    for (std::size_t i = 0; i < family_.rows.size(); ++i) {
      const events::Event& event = family_.rows[i].second;
      if (event.stream_id == stream_ && family_.owners[i] == number_) run_.push_back(event);
    }
  }

  [[nodiscard]] const std::vector<events::Event>& run_events() const { return run_; }

  // A frozen step's details: what its step stream held when the run ended,
  // earlier runs' events of the step included, later ones' not.
  [[nodiscard]] std::vector<events::Event> details(const std::string& step) const {
    return step_events(step, end(), true);
  }

  // What a step that runs again saw when the run started it: its step stream
  // before that start (earlier runs' turns), or, when the run never started
  // it, before the run ended.
  [[nodiscard]] std::vector<events::Event> history(const std::string& step) const {
    for (std::size_t i = 0; i < family_.rows.size(); ++i) {
      const auto& [global, event] = family_.rows[i];
      if (event.stream_id != stream_ || family_.owners[i] != number_) continue;
      const auto* node = event.kind.get_if<events::WorkflowNodeStarted>();
      if (node && node->node_id == step) return step_events(step, global, false);
    }
    return step_events(step, end(), true);
  }

 private:
  [[nodiscard]] std::uint64_t end() const { return family_.ends.at(number_ - 1); }

  [[nodiscard]] std::vector<events::Event> step_events(const std::string& step, std::uint64_t cut,
                                                       bool inclusive) const {
    const std::string sub = detail_stream(stream_, step);
    std::vector<events::Event> out;
    for (const auto& [global, event] : family_.rows) {
      if (global > cut || (!inclusive && global == cut)) break;
      if (event.stream_id == sub) out.push_back(event);
    }
    return out;
  }

  RunFamily family_;
  std::string stream_;
  std::size_t number_;
  std::vector<events::Event> run_;
};

std::expected<FrozenStep, std::string> reconstruct(const config::PipelineConfig& pipeline,
                                                   const ParentRecord& parent,
                                                   const std::string& id) {
  const config::PipelineStep* step = find_step(pipeline, id);
  if (step && std::holds_alternative<config::AskStep>(step->kind)) {
    auto answer = recorded_answer(parent.run_events(), id);
    if (!answer) {
      return std::unexpected("could not reconstruct output for frozen ask step '" + id +
                             "' from parent stream — no answered ReasoningRequested found");
    }
    std::string output = answer->kind.get_if<events::ReasoningAnswered>()->answer;
    return FrozenStep{id, std::move(output), std::move(answer), {}};
  }
  auto details = parent.details(id);
  auto output = output_from_details(details);
  if (!output) {
    return std::unexpected("could not reconstruct output for frozen step '" + id +
                           "' from parent stream — no terminal LlmCallCompleted (agent step) "
                           "or ToolCallCompleted (tool step) event found");
  }
  return FrozenStep{id, std::move(*output), std::nullopt, std::move(details)};
}

std::string start_description(const std::vector<events::Event>& parent, const std::string& step,
                              const std::string& parent_stream) {
  for (const auto& event : parent) {
    const auto* node = event.kind.get_if<events::WorkflowNodeStarted>();
    if (node && node->node_id == step) return node->description;
  }
  return "frozen from parent stream " + parent_stream;
}

// Appends `event` straight to the store through the run's writes, which try
// it again while the log is locked: the store's error when it was lost.
asio::awaitable<std::expected<void, events::store::StoreError>> append_through(
    const events::store::EventStorePtr& store, events::RunWrites& writes,
    const events::Event& event) {
  events::WriteTry once = [&]() -> asio::awaitable<std::expected<void, events::store::StoreError>> {
    events::Event copy = event;
    auto appended = co_await store->append(copy);
    if (!appended) co_return std::unexpected(std::move(appended.error()));
    co_return std::expected<void, events::store::StoreError>{};
  };
  co_return co_await writes.record(events::WriteName::of(event), once);
}

// Writes the new stream's opening events and every frozen step's record, one
// at a time through the new run's writes. Once its first row is written, a
// fork that fails records its stream as failed, or says it could not.
class ForkWriter {
 public:
  ForkWriter(events::store::EventStorePtr store, events::RunWritesPtr writes, std::string pipeline,
             std::string stream, util::Uuid correlation)
      : store_(std::move(store)),
        writes_(std::move(writes)),
        pipeline_(std::move(pipeline)),
        stream_(std::move(stream)),
        correlation_(correlation) {}

  asio::awaitable<std::expected<util::Uuid, std::string>> append(events::EventKind kind) {
    auto appended =
        co_await append_engine_event(store_, stream_, std::move(kind), correlation_, writes_);
    if (appended) written_ = true;
    co_return appended;
  }

  // Ends a fork that failed with `error`: its stream, once it has a row, is
  // no run left running. The completion is tried as a run's completion is.
  asio::awaitable<void> fail(const std::string& error) {
    if (!written_) co_return;
    auto completed =
        events::Event::create(
            stream_, events::PipelineCompleted{pipeline_, false, std::nullopt, error}, "engine")
            .with_correlation(correlation_);
    (void)co_await writes_->write_closing(
        completed, [&]() -> asio::awaitable<std::expected<void, events::store::StoreError>> {
          events::Event copy = completed;
          auto appended = co_await store_->append(copy);
          if (!appended) co_return std::unexpected(std::move(appended.error()));
          co_return std::expected<void, events::store::StoreError>{};
        });
  }

  asio::awaitable<std::expected<void, std::string>> frozen_step(
      const FrozenStep& frozen, const std::vector<events::Event>& parent,
      const std::string& parent_stream) {
    auto started = co_await append(events::WorkflowNodeStarted{
        frozen.id, start_description(parent, frozen.id, parent_stream)});
    if (!started) co_return std::unexpected(started.error());
    if (auto copied = co_await step_events(frozen.id, frozen.details); !copied) co_return copied;
    // The answer sits between the markers, caused by the new start marker, so
    // a resume of this run finds it the same way. The request is not copied:
    // no channel anywhere is asked again.
    if (frozen.answer) {
      auto copied = co_await append_copy(*frozen.answer, stream_, *started);
      if (!copied) co_return copied;
    }
    auto completed = co_await append(events::WorkflowNodeCompleted{frozen.id, true});
    if (!completed) co_return std::unexpected(completed.error());
    co_return std::expected<void, std::string>{};
  }

  // Copies of recorded events on the new run's stream of `step`.
  asio::awaitable<std::expected<void, std::string>> step_events(
      const std::string& step, const std::vector<events::Event>& recorded) {
    for (const auto& event : recorded) {
      auto copied = co_await append_copy(event, detail_stream(stream_, step), {});
      if (!copied) co_return copied;
    }
    co_return std::expected<void, std::string>{};
  }

 private:
  // A recorded event on a new stream: kind, source and time kept; new id,
  // stream and correlation.
  asio::awaitable<std::expected<void, std::string>> append_copy(
      const events::Event& recorded, std::string stream, std::optional<util::Uuid> causation_id) {
    events::Event copy = recorded;
    copy.id = util::Uuid::new_v4();
    copy.stream_id = std::move(stream);
    copy.sequence = 0;
    copy.correlation_id = correlation_;
    copy.causation_id = causation_id;
    auto appended = co_await append_through(store_, *writes_, copy);
    if (!appended)
      co_return std::unexpected("failed to copy frozen event: " + appended.error().message());
    written_ = true;
    co_return std::expected<void, std::string>{};
  }

  events::store::EventStorePtr store_;
  events::RunWritesPtr writes_;
  std::string pipeline_;
  std::string stream_;
  util::Uuid correlation_;
  // A row of the new stream is written.
  bool written_ = false;
};

}  // namespace

asio::awaitable<std::expected<util::Uuid, std::string>> append_engine_event(
    events::store::EventStorePtr store, std::string stream_id, events::EventKind kind,
    util::Uuid correlation_id, events::RunWritesPtr writes) {
  auto event = events::Event::create(std::move(stream_id), std::move(kind), "engine")
                   .with_correlation(correlation_id);
  if (!writes) writes = std::make_shared<events::RunWrites>();
  auto appended = co_await append_through(store, *writes, event);
  if (!appended) co_return std::unexpected("failed to append event: " + appended.error().message());
  co_return event.id;
}

asio::awaitable<Outcome> resume_pipeline(const runtime::Runtime& rt, std::string parent_stream_id,
                                         std::string fork_step, util::StdoutWriter& out,
                                         std::shared_ptr<const util::OneShot> stop,
                                         StreamOpened opened) {
  auto plan = co_await plan_resume(rt, parent_stream_id, fork_step);
  if (!plan) co_return std::unexpected(plan.error());
  const config::PipelineConfig& pipeline = rt.project->pipelines.at(plan->pipeline);
  auto levels = config::dag_levels(pipeline);
  if (!levels) {
    co_return std::unexpected("failed to build execution plan: " + levels.error().message());
  }
  // The run would refuse inputs the pipeline no longer takes only once the
  // fork's rows were written.
  if (auto checked = check_pipeline_inputs(plan->pipeline, pipeline, plan->inputs); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  std::size_t step_count = 0;
  for (const auto& level : *levels) step_count += level.size();
  const std::string stream = default_stream_id(std::nullopt, plan->pipeline);
  const util::Uuid correlation = util::Uuid::new_v4();

  auto family = co_await read_run_family(rt.store, plan->parent_stream);
  if (!family) {
    co_return std::unexpected("failed to re-read parent stream: " + family.error().message());
  }
  const ParentRecord parent(std::move(*family), *plan);
  const std::string& parent_id = plan->parent_stream_id;
  std::vector<FrozenStep> frozen;
  for (const auto& id : plan->frozen_steps) {
    auto step = reconstruct(pipeline, parent, id);
    if (!step) co_return std::unexpected(step.error());
    frozen.push_back(std::move(*step));
  }
  // A step that runs again continues from what the parent run's step saw: the
  // turns of earlier runs on a shared stream (none for a stream of one run).
  std::vector<std::pair<std::string, std::vector<events::Event>>> histories;
  for (const auto& id : plan->reexecute_steps) {
    auto seen = parent.history(id);
    if (!seen.empty()) histories.emplace_back(id, std::move(seen));
  }

  // One run's writes from the fork's first row to its completion: a fork
  // that nothing stops waits its bound once, not once here and once again in
  // the run.
  auto writes = make_run_writes(rt, stop);
  ForkWriter writer(rt.store, writes, plan->pipeline, stream, correlation);
  auto failed = [&writer](std::string error) -> asio::awaitable<Outcome> {
    co_await writer.fail(error);
    co_return std::unexpected(std::move(error));
  };
  for (events::EventKind kind :
       {events::EventKind(events::PipelineRequested{plan->pipeline, plan->inputs}),
        events::EventKind(events::ResumeForked{parent_id, plan->parent_correlation_id, fork_step}),
        events::EventKind(
            events::WorkflowStarted{"pipeline: " + plan->pipeline + " (resumed)", step_count})}) {
    auto appended = co_await writer.append(std::move(kind));
    if (!appended) co_return co_await failed(appended.error());
    if (opened) std::exchange(opened, {})(stream);
  }
  for (const auto& step : frozen) {
    auto written = co_await writer.frozen_step(step, parent.run_events(), parent_id);
    if (!written) co_return co_await failed(written.error());
  }
  for (const auto& [id, seen] : histories) {
    auto written = co_await writer.step_events(id, seen);
    if (!written) co_return co_await failed(written.error());
  }

  PipelineRunRequest request;
  request.pipeline = plan->pipeline;
  request.stream_id = stream;
  request.inputs = plan->inputs;
  request.correlation_id = correlation;
  ResumeContext context{parent_id, fork_step, {}, {}};
  for (auto& step : frozen) {
    context.frozen_steps.insert(step.id);
    context.frozen_outputs.insert_or_assign(step.id, std::move(step.output));
  }
  request.resume = std::move(context);
  request.writes = std::move(writes);
  auto result = co_await run_pipeline(std::move(request), rt, out, std::move(stop));
  if (!result) co_return std::unexpected(result.error());
  co_return ResumeOutcome{stream, plan->frozen_steps, std::move(*result)};
}

}  // namespace kavo::handlers
