#include "handlers/event_router.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "handlers/run_pipeline.hpp"
#include "util/async/runtime.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::handlers {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kStoppedError = "serve stopped before the run finished";
// How long the loop waits before it asks a failing store again.
constexpr std::chrono::seconds kRetryPause{1};
// Wake-ups queued at once; more are redundant, one look at the log answers all.
constexpr std::size_t kWakeUps = 16;

std::string kind_tag_of(events::EventKind kind) { return std::string(kind.kind_tag()); }

}  // namespace

// One accepted request, from its acceptance until its completion is recorded.
struct EventRouter::RunEntry {
  std::string pipeline;
  std::string stream_id;
  std::map<std::string, std::string> inputs;
  util::Uuid correlation_id;
  util::Uuid request_id;
  runtime::RunOwnerNotePtr owner_note = std::make_shared<runtime::RunOwnerNote>();
  std::shared_ptr<util::OneShot> stop = std::make_shared<util::OneShot>();
  util::OneShot ended;
  bool completed = false;  // guarded by the router's mutex
};

EventRouter::EventRouter(asio::any_io_executor executor, std::shared_ptr<const runtime::Runtime> runtime,
                         ServedSet served, std::uint64_t after_global_seq, util::StdoutWriter& out)
    : executor_(std::move(executor)),
      runtime_(std::move(runtime)),
      served_(std::move(served)),
      out_(out),
      position_(after_global_seq),
      wake_ups_(runtime_->bus->subscribe_where(
          [](const events::Event& event) {
            return event.kind.get_if<events::PipelineRequested>() != nullptr;
          },
          kWakeUps)) {}

std::shared_ptr<EventRouter> EventRouter::start(asio::any_io_executor executor,
                                                std::shared_ptr<const runtime::Runtime> runtime,
                                                ServedSet served, std::uint64_t after_global_seq,
                                                util::StdoutWriter& out) {
  std::shared_ptr<EventRouter> router(new EventRouter(executor, std::move(runtime),
                                                      std::move(served), after_global_seq, out));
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
    if (co_await take_waiting()) continue;
    if (stopping_->is_set()) break;
    auto next = co_await (wake_ups_.recv() || room_->recv() || stopping_->wait());
    if (next.index() == 2) break;
    if (next.index() == 0 && !std::get<0>(next)) break;  // the bus is gone
    // Every request the queued wake-ups announce is in the log already: the
    // next look there takes them all. A wake-up the full queue refused came
    // after one still queued, so that look happens too.
    while (wake_ups_.try_recv()) {
    }
  }
  loop_ended_->set();
}

asio::awaitable<bool> EventRouter::take_waiting() {
  std::size_t room = 0;
  {
    std::lock_guard lock(mutex_);
    room = kMaxRunsInFlight - std::min(runs_.size(), kMaxRunsInFlight);
  }
  if (room == 0) co_return false;
  static const std::string requested_tag = kind_tag_of(events::PipelineRequested{});
  auto page = co_await runtime_->store->read_kinds_with_global_seq({requested_tag}, position_, room);
  if (!page) {
    std::fputs(("kavo: serve cannot read requests after global row " + std::to_string(position_) +
                ": " + page.error().message() + "\n")
                   .c_str(),
               stderr);
    std::fflush(stderr);
    co_await stopping_->wait_for(kRetryPause);
    co_return true;
  }
  // The store answers one query at a time, after the runs' writes queued
  // before it: the page's requests are looked up side by side, not in turn.
  std::vector<char> take(page->size(), 0);
  std::vector<util::JoinHandle> lookups;
  for (std::size_t i = 0; i < page->size(); ++i) {
    if (serves((*page)[i].second)) {
      lookups.push_back(util::spawn(executor_, has_no_run((*page)[i].second, take[i])));
    }
  }
  for (const auto& lookup : lookups) co_await lookup.join();
  for (std::size_t i = 0; i < page->size(); ++i) {
    if (stopping_->is_set()) co_return false;
    position_ = (*page)[i].first;
    if (take[i]) accept((*page)[i].second);
  }
  co_return page->size() >= room;
}

bool EventRouter::serves(const events::Event& event) const {
  const auto* requested = event.kind.get_if<events::PipelineRequested>();
  if (!requested) return false;
  if (served_ && !served_->contains(requested->pipeline)) return false;
  // A self-contained run or a fork-resume wrote this request and runs it
  // itself; running it here too would run it twice on one stream.
  return event.source != "engine";
}

asio::awaitable<void> EventRouter::has_no_run(const events::Event& request, char& answer) const {
  // Another serve on this store may have run it already: its run started
  // after the request, on the request's stream, naming the request as cause.
  // A store that cannot tell leaves it to be run: a run that fails says so, a
  // skipped one is lost without a word.
  auto later = co_await runtime_->store->read_stream(request.stream_id, request.sequence + 1);
  answer = !later || std::ranges::none_of(*later, [&](const events::Event& e) {
    return e.causation_id == request.id && e.kind.get_if<events::WorkflowStarted>() != nullptr;
  });
}

void EventRouter::accept(const events::Event& event) {
  const auto& requested = *event.kind.get_if<events::PipelineRequested>();
  auto entry = std::make_shared<RunEntry>();
  entry->pipeline = requested.pipeline;
  entry->stream_id = event.stream_id;
  entry->inputs = requested.inputs;
  entry->correlation_id = event.correlation_id.value_or(util::Uuid::new_v4());
  entry->request_id = event.id;
  // Names from outside events reach the terminal: their control characters are shown as U+FFFD.
  using util::escape_controls;
  out_.write("  -> received PipelineRequested for '" +
             escape_controls(entry->pipeline, util::Newline::Replace) +
             "' (corr=" + entry->correlation_id.to_string() +
             ", stream=" + escape_controls(entry->stream_id, util::Newline::Replace) + ")\n");
  (void)out_.flush();
  spawn_run(std::move(entry));
}

void EventRouter::spawn_run(std::shared_ptr<RunEntry> entry) {
  std::uint64_t number = 0;
  std::shared_ptr<RunEntry> before;
  {
    std::lock_guard lock(mutex_);
    number = next_run_++;
    runs_.emplace(number, entry);
    auto& last = last_on_stream_[entry->stream_id];
    before = std::exchange(last, entry);
  }
  auto self = shared_from_this();
  // Each run on a strand of its own: its step tasks are cancelled from there.
  asio::co_spawn(
      asio::make_strand(executor_),
      [self, entry, before = std::move(before)]() mutable -> asio::awaitable<void> {
        // Runs on one stream share its shell session and its order of events:
        // each waits for the one accepted before it.
        if (before) {
          co_await (before->ended.wait() || entry->stop->wait());
          before.reset();
        }
        Outcome outcome = entry->stop->is_set()
                              ? Outcome{false, std::nullopt, std::string(kStoppedError)}
                              : co_await self->handle_pipeline_requested(*entry);
        co_await self->complete(entry, std::move(outcome));
      },
      [self, entry, number](std::exception_ptr) { self->run_ended(number, entry); });
}

void EventRouter::run_ended(std::uint64_t number, const std::shared_ptr<RunEntry>& entry) {
  {
    std::lock_guard lock(mutex_);
    runs_.erase(number);
    if (auto last = last_on_stream_.find(entry->stream_id);
        last != last_on_stream_.end() && last->second == entry) {
      last_on_stream_.erase(last);
    }
  }
  entry->ended.set();
  (void)room_->try_put(true);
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
  request.requested_by = entry.request_id;
  request.owner_note = entry.owner_note;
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
                              entry->correlation_id, entry->owner_note);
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

asio::awaitable<void> EventRouter::publish_completion(
    events::EventBusPtr bus, std::string stream_id, std::string pipeline, bool success,
    std::optional<std::string> final_output, std::optional<std::string> error,
    util::Uuid correlation_id, runtime::RunOwnerNotePtr owner_note) {
  auto event =
      events::Event::create(std::move(stream_id),
                            events::PipelineCompleted{std::move(pipeline), success,
                                                      std::move(final_output), std::move(error)},
                            "kavo-serve")
          .with_correlation(correlation_id);
  (void)co_await runtime::publish_run_completion(bus, owner_note, std::move(event));
  (void)co_await bus->store()->checkpoint();
}

}  // namespace kavo::handlers
