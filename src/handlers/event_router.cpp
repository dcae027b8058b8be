#include "handlers/event_router.hpp"

#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "handlers/run_pipeline.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::handlers {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kStoppedError = "serve stopped before the run finished";

std::string workflow_started_tag() {
  return std::string(events::EventKind(events::WorkflowStarted{}).kind_tag());
}

}  // namespace

// One accepted request, from its acceptance until its completion is recorded.
struct EventRouter::RunEntry {
  std::string pipeline;
  std::string stream_id;
  std::map<std::string, std::string> inputs;
  util::Uuid correlation_id;
  std::shared_ptr<util::OneShot> stop = std::make_shared<util::OneShot>();
  util::OneShot ended;
  bool completed = false;  // guarded by the router's mutex
};

EventRouter::EventRouter(asio::any_io_executor executor, std::shared_ptr<const runtime::Runtime> runtime,
                         ServedSet served, util::StdoutWriter& out)
    : executor_(std::move(executor)),
      runtime_(std::move(runtime)),
      served_(std::move(served)),
      out_(out),
      subscription_(runtime_->bus->subscribe()) {}

std::shared_ptr<EventRouter> EventRouter::start(asio::any_io_executor executor,
                                                std::shared_ptr<const runtime::Runtime> runtime,
                                                ServedSet served, util::StdoutWriter& out) {
  std::shared_ptr<EventRouter> router(
      new EventRouter(executor, std::move(runtime), std::move(served), out));
  asio::co_spawn(asio::make_strand(executor), router->run(), [router](std::exception_ptr) {
    // Whatever ended the loop, stop() and finished() must not wait on it.
    router->loop_ended_->set();
  });
  return router;
}

asio::awaitable<void> EventRouter::finished() const {
  co_await loop_ended_->wait();
}

asio::awaitable<void> EventRouter::run() {
  // The router's own handle keeps it alive while the loop runs.
  auto self = shared_from_this();
  while (!stopping_->is_set()) {
    auto next = co_await (subscription_.recv() || stopping_->wait());
    if (next.index() == 1) break;
    const std::optional<events::SharedEvent>& event = std::get<0>(next);
    if (!event) break;
    if (!co_await accepts(**event)) continue;
    const auto& requested = *(*event)->kind.get_if<events::PipelineRequested>();
    const util::Uuid correlation = (*event)->correlation_id.value_or(util::Uuid::new_v4());
    // Names from outside events reach the terminal: their control characters are shown as U+FFFD.
    using util::escape_controls;
    out_.write("  -> received PipelineRequested for '" +
               escape_controls(requested.pipeline, util::Newline::Replace) +
               "' (corr=" + correlation.to_string() +
               ", stream=" + escape_controls((*event)->stream_id, util::Newline::Replace) + ")\n");
    (void)out_.flush();
    spawn_run(requested.pipeline, (*event)->stream_id, requested.inputs, correlation);
  }
  loop_ended_->set();
}

asio::awaitable<bool> EventRouter::accepts(const events::Event& event) const {
  const auto* requested = event.kind.get_if<events::PipelineRequested>();
  if (!requested) co_return false;
  if (served_ && !served_->contains(requested->pipeline)) co_return false;
  // A self-contained run or a fork-resume wrote this request and runs it
  // itself; running it here too would run it twice on one stream.
  if (event.source == "engine") co_return false;
  // So did whoever already started a workflow on this stream.
  auto started = co_await runtime_->store->count(event.stream_id, workflow_started_tag());
  co_return !started || *started == 0;
}

void EventRouter::spawn_run(std::string pipeline, std::string stream_id,
                            std::map<std::string, std::string> inputs, util::Uuid correlation_id) {
  auto entry = std::make_shared<RunEntry>();
  entry->pipeline = std::move(pipeline);
  entry->stream_id = std::move(stream_id);
  entry->inputs = std::move(inputs);
  entry->correlation_id = correlation_id;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    number = next_run_++;
    runs_.emplace(number, entry);
  }
  auto self = shared_from_this();
  // Each run on a strand of its own: its step tasks are cancelled from there.
  asio::co_spawn(
      asio::make_strand(executor_),
      [self, entry]() -> asio::awaitable<void> {
        Outcome outcome = co_await self->handle_pipeline_requested(*entry);
        co_await self->complete(entry, std::move(outcome));
      },
      [self, entry, number](std::exception_ptr) {
        {
          std::lock_guard lock(self->mutex_);
          self->runs_.erase(number);
        }
        entry->ended.set();
      });
}

asio::awaitable<EventRouter::Outcome> EventRouter::handle_pipeline_requested(
    const RunEntry& entry) const {
  if (!runtime_->project->pipelines.contains(entry.pipeline)) {
    co_return Outcome{false, std::nullopt, "pipeline '" + entry.pipeline + "' not found"};
  }
  handlers::PipelineRunRequest request;
  request.pipeline = entry.pipeline;
  request.stream_id = entry.stream_id;
  request.inputs = entry.inputs;
  request.correlation_id = entry.correlation_id;
  auto result = co_await handlers::run_pipeline(std::move(request), *runtime_, out_, entry.stop);
  if (!result) {
    const bool stopped = entry.stop->is_set() && result.error() == handlers::kRunStopped;
    co_return Outcome{false, std::nullopt,
                      stopped ? std::string(kStoppedError) : std::move(result.error())};
  }
  co_return Outcome{result->success, std::move(result->final_output), std::nullopt};
}

asio::awaitable<void> EventRouter::complete(std::shared_ptr<RunEntry> entry, Outcome outcome) {
  {
    std::lock_guard lock(mutex_);
    if (entry->completed) co_return;
    entry->completed = true;
  }
  co_await publish_completion(runtime_->bus, entry->stream_id, entry->pipeline, outcome.success,
                              std::move(outcome.final_output), std::move(outcome.error),
                              entry->correlation_id);
}

asio::awaitable<RouterStopCounts> EventRouter::stop(std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  stopping_->set();
  co_await loop_ended_->wait();
  std::vector<std::shared_ptr<RunEntry>> in_flight;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, entry] : runs_) in_flight.push_back(entry);
  }
  RouterStopCounts counts;
  counts.interrupted = in_flight.size();
  for (const auto& entry : in_flight) entry->stop->set();
  for (const auto& entry : in_flight) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) {
      if (co_await entry->ended.wait_for(left)) continue;
    } else if (entry->ended.is_set()) {
      continue;
    }
    ++counts.detached;
    co_await complete(entry, Outcome{false, std::nullopt, std::string(kStoppedError)});
  }
  co_return counts;
}

asio::awaitable<void> EventRouter::publish_completion(events::EventBusPtr bus,
                                                      std::string stream_id, std::string pipeline,
                                                      bool success,
                                                      std::optional<std::string> final_output,
                                                      std::optional<std::string> error,
                                                      util::Uuid correlation_id) {
  auto event =
      events::Event::create(std::move(stream_id),
                            events::PipelineCompleted{std::move(pipeline), success,
                                                      std::move(final_output), std::move(error)},
                            "kavo-serve")
          .with_correlation(correlation_id);
  (void)co_await bus->publish(std::move(event));
  (void)co_await bus->store()->checkpoint();
}

}  // namespace kavo::handlers
