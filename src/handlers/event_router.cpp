#include "handlers/event_router.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "handlers/run_pipeline.hpp"
#include "runtime/stopped_runs.hpp"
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
// Requests read from the log at once, and from one stream's index at once.
constexpr std::uint64_t kLogPage = 256;
constexpr std::uint64_t kStreamPage = 32;
// A stream another process holds is looked at again after this, doubling.
constexpr std::chrono::milliseconds kFirstBusyPause{50};
constexpr std::chrono::milliseconds kLongestBusyPause{1000};
// The loop's longest sleep when nothing is due: it wakes for anything that happens.
constexpr std::chrono::hours kIdle{24};

void report_read_failure(std::string_view what, const events::store::StoreError& error) {
  std::fputs(
      ("kavo: serve cannot read requests " + std::string(what) + ": " + error.message() + "\n")
          .c_str(),
      stderr);
  std::fflush(stderr);
}

std::vector<std::string> ids_of(const std::vector<const events::Event*>& events) {
  std::vector<std::string> ids;
  ids.reserve(events.size());
  for (const auto* event : events) ids.push_back(event->id.to_string());
  return ids;
}

}  // namespace

// One taken request, from its taking until its task ends.
struct EventRouter::RunEntry {
  std::string pipeline;
  std::string stream_id;
  std::map<std::string, std::string> inputs;
  util::Uuid correlation_id;
  util::Uuid request_id;
  std::uint64_t sequence = 0;
  runtime::RunOwnerNotePtr owner_note = std::make_shared<runtime::RunOwnerNote>();
  std::shared_ptr<util::OneShot> stop = std::make_shared<util::OneShot>();
  util::OneShot ended;
  std::atomic<bool> started{false};  // run_pipeline was called
  // Guarded by the router's mutex.
  bool completed = false;    // its completion is recorded or being recorded
  bool interrupted = false;  // under way when the stop came
};

EventRouter::EventRouter(asio::any_io_executor executor,
                         std::shared_ptr<const runtime::Runtime> runtime, RequestWindow window,
                         util::StdoutWriter& out)
    : executor_(std::move(executor)),
      runtime_(std::move(runtime)),
      window_(std::move(window)),
      out_(out),
      wake_ups_(runtime_->bus->subscribe_where(
          [](const events::Event& event) {
            return event.kind.get_if<events::PipelineRequested>() != nullptr;
          },
          kWakeUps)),
      handled_up_to_(window_.lowest()),
      position_(window_.lowest()) {}

std::shared_ptr<EventRouter> EventRouter::start(asio::any_io_executor executor,
                                                std::shared_ptr<const runtime::Runtime> runtime,
                                                ServedSet served, std::uint64_t after_global_seq,
                                                util::StdoutWriter& out) {
  RequestWindow window;
  window.served = std::move(served);
  window.after = after_global_seq;
  return start(std::move(executor), std::move(runtime), std::move(window), out);
}

std::shared_ptr<EventRouter> EventRouter::start(asio::any_io_executor executor,
                                                std::shared_ptr<const runtime::Runtime> runtime,
                                                RequestWindow window, util::StdoutWriter& out) {
  std::shared_ptr<EventRouter> router(
      new EventRouter(executor, std::move(runtime), std::move(window), out));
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
    absorb_ended();
    promote_due_retries();
    const bool more = co_await fill();
    note_handled();
    if (stopping_->is_set()) break;
    if (more) continue;
    std::chrono::steady_clock::duration pause = kIdle;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [_, state] : streams_) {
      if (state.retry_at)
        pause = std::min<std::chrono::steady_clock::duration>(
            pause, std::max<std::chrono::steady_clock::duration>(*state.retry_at - now, {}));
    }
    auto next = co_await (wake_ups_.recv() || room_->recv() || stopping_->wait_for(pause));
    if (next.index() == 2 && std::get<2>(next)) break;
    if (next.index() == 0 && !std::get<0>(next)) break;  // the bus is gone
    // Every request the queued wake-ups announce is in the log already: the
    // next look there takes them all. A wake-up the full queue refused came
    // after one still queued, so that look happens too.
    while (wake_ups_.try_recv()) {
    }
  }
  loop_ended_->set();
}

std::size_t EventRouter::free_slots() const {
  std::lock_guard lock(mutex_);
  return kMaxRunsInFlight - std::min(runs_.size(), kMaxRunsInFlight);
}

void EventRouter::absorb_ended() {
  std::vector<Ended> ended;
  {
    std::lock_guard lock(mutex_);
    ended.swap(ended_);
  }
  for (auto& run : ended) {
    auto found = streams_.find(run.stream_id);
    if (found == streams_.end()) continue;
    StreamState& state = found->second;
    state.running = false;
    if (run.end == RunEnd::Busy) {
      // The request is looked at again, after a pause that grows while the
      // other process keeps the stream.
      state.after_sequence = run.sequence - 1;
      state.backoff = state.backoff.count() == 0 ? kFirstBusyPause
                                                 : std::min(state.backoff * 2, kLongestBusyPause);
      state.retry_at = std::chrono::steady_clock::now() + state.backoff;
      continue;
    }
    state.backoff = {};
    state.after_sequence = run.sequence;
    // A request another run took may be followed by ones this router has
    // not seen on the stream: look.
    if (!state.waiting && run.end == RunEnd::Done) {
      streams_.erase(found);
      continue;
    }
    turns_.push_back(run.stream_id);
  }
}

void EventRouter::promote_due_retries() {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [stream_id, state] : streams_) {
    if (!state.retry_at || *state.retry_at > now) continue;
    state.retry_at.reset();
    turns_.push_back(stream_id);
  }
}

void EventRouter::note_handled() {
  std::uint64_t low = position_;
  for (const auto& [_, state] : streams_) low = std::min(low, state.floor);
  if (low > handled_up_to_.load()) handled_up_to_.store(low);
}

asio::awaitable<bool> EventRouter::fill() {
  // The log first, whatever the room: a new stream must be among the arrivals
  // before the slots are given out, or a backlog's turn would take its slot.
  // With most of the arrivals' room taken, the log waits until a page fits:
  // a page read for a few rows each time a run ends would be read over and over.
  bool log_more = false;
  if (!stopping_->is_set() && arrivals_.size() + kLogPage <= kMaxArrivals) {
    log_more = co_await read_log();
  }
  // Arrivals and streams whose turn came take the free slots in alternation,
  // so that neither a long backlog nor a flood of new streams holds the
  // other back. A turn that finds nothing to run takes no slot. Only the
  // slots free now are given out: one freed meanwhile waits for the next
  // look at the log, which may hold a new stream by then.
  std::size_t room = free_slots();
  while (room > 0 && !stopping_->is_set() && (!arrivals_.empty() || !turns_.empty())) {
    const bool both_wait = !arrivals_.empty() && !turns_.empty();
    const bool arrival = !arrivals_.empty() && (turns_.empty() || arrival_next_);
    bool started = true;
    if (arrival) {
      Arrival next = std::move(arrivals_.front());
      arrivals_.pop_front();
      if (next.request) {
        start_run(*next.request, next.global_row);
      } else {
        started = co_await advance_stream(next.stream_id);
      }
    } else {
      std::string stream_id = std::move(turns_.front());
      turns_.pop_front();
      started = co_await advance_stream(stream_id);
    }
    if (started) --room;
    if (both_wait && started) arrival_next_ = !arrival;
  }
  for (auto& waiting : arrivals_) waiting.request.reset();
  co_return log_more ||
      (free_slots() > 0 && !stopping_->is_set() && (!arrivals_.empty() || !turns_.empty()));
}

asio::awaitable<bool> EventRouter::read_log() {
  static const std::string requested_tag(events::EventKind(events::PipelineRequested{}).kind_tag());
  auto page =
      co_await runtime_->store->read_kinds_with_global_seq({requested_tag}, position_, kLogPage);
  if (!page) {
    report_read_failure("after global row " + std::to_string(position_), page.error());
    co_await stopping_->wait_for(kRetryPause);
    co_return true;
  }
  // Requests of streams this router has a run, a turn or an arrival for are
  // reached over their stream in turn; only the others need their claims
  // looked up.
  std::vector<const events::Event*> fresh;
  for (const auto& [row, event] : *page) {
    if (window_.takes(row, event) && !streams_.contains(event.stream_id)) fresh.push_back(&event);
  }
  auto claimed = co_await runtime_->store->claimed_requests(ids_of(fresh));
  if (!claimed) {
    report_read_failure("after global row " + std::to_string(position_), claimed.error());
    co_await stopping_->wait_for(kRetryPause);
    co_return true;
  }
  for (const auto& [row, event] : *page) {
    if (stopping_->is_set()) co_return false;
    const bool wanted = window_.takes(row, event);
    auto known = streams_.find(event.stream_id);
    if (wanted && known != streams_.end()) known->second.waiting = true;
    const bool open = wanted && known == streams_.end() && !claimed->contains(event.id.to_string());
    if (open) {
      // Arrivals beyond the bound wait in the log, read again once some have started.
      if (arrivals_.size() >= kMaxArrivals) co_return false;
      StreamState& state = streams_[event.stream_id];
      state.floor = row - 1;
      state.after_sequence = event.sequence - 1;
      arrivals_.push_back(Arrival{event.stream_id, row, event});
    }
    position_ = row;
  }
  co_return page->size() >= kLogPage;
}

asio::awaitable<bool> EventRouter::advance_stream(const std::string& stream_id) {
  auto found = streams_.find(stream_id);
  if (found == streams_.end() || found->second.running) co_return false;
  const std::uint64_t after = found->second.after_sequence;
  // Only up to the log position: what lies beyond it the log's own reading
  // takes, once this stream has no run of this router.
  auto page =
      co_await runtime_->store->read_stream_requests(stream_id, after, position_, kStreamPage);
  std::vector<const events::Event*> candidates;
  if (page) {
    for (const auto& [row, event] : *page) {
      if (window_.takes(row, event)) candidates.push_back(&event);
    }
  }
  auto claimed = page ? co_await runtime_->store->claimed_requests(ids_of(candidates))
                      : events::store::StoreResult<std::set<std::string>>{};
  if (!page || !claimed) {
    report_read_failure("of stream " + stream_id, page ? claimed.error() : page.error());
    found->second.retry_at = std::chrono::steady_clock::now() + kRetryPause;
    co_return false;
  }
  StreamState& state = found->second;
  for (const auto& [row, event] : *page) {
    state.after_sequence = event.sequence;
    if (!window_.takes(row, event) || claimed->contains(event.id.to_string())) {
      state.floor = row;
      continue;
    }
    state.floor = row - 1;
    // More of the stream up to the log position is in this page, or beyond it.
    state.waiting = &event != &page->back().second || page->size() >= kStreamPage;
    start_run(event, row);
    co_return true;
  }
  if (page->size() >= kStreamPage) {
    turns_.push_back(stream_id);
  } else {
    streams_.erase(found);
  }
  co_return false;
}

void EventRouter::start_run(const events::Event& event, std::uint64_t global_row) {
  (void)global_row;
  const auto& requested = *event.kind.get_if<events::PipelineRequested>();
  auto entry = std::make_shared<RunEntry>();
  entry->pipeline = requested.pipeline;
  entry->stream_id = event.stream_id;
  entry->inputs = requested.inputs;
  entry->correlation_id = event.correlation_id.value_or(util::Uuid::new_v4());
  entry->request_id = event.id;
  entry->sequence = event.sequence;
  StreamState& state = streams_[event.stream_id];
  state.running = true;
  const std::string request_id = event.id.to_string();
  // A request tried again while another process held its stream was announced already.
  if (state.announced != request_id) {
    state.announced = request_id;
    // Names from outside events reach the terminal: their control characters are shown as U+FFFD.
    using util::escape_controls;
    out_.write("  -> received PipelineRequested for '" +
               escape_controls(entry->pipeline, util::Newline::Replace) +
               "' (corr=" + entry->correlation_id.to_string() +
               ", stream=" + escape_controls(entry->stream_id, util::Newline::Replace) + ")\n");
    (void)out_.flush();
  }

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
      [self, entry, number]() -> asio::awaitable<void> {
        const RunEnd end = co_await self->carry_out(entry);
        self->run_ended(number, entry, end);
      },
      [self, entry, number](std::exception_ptr failure) {
        if (failure) self->run_ended(number, entry, RunEnd::Done);
      });
}

asio::awaitable<EventRouter::RunEnd> EventRouter::carry_out(std::shared_ptr<RunEntry> entry) {
  // Not started yet: the request stays in the log for the next start.
  if (entry->stop->is_set()) co_return RunEnd::NotStarted;
  entry->started = true;
  Outcome outcome = co_await handle_pipeline_requested(*entry);
  if (!outcome.success && outcome.error == kRequestTaken) co_return RunEnd::Taken;
  if (!outcome.success && outcome.error == kStreamBusy) {
    co_await held_notices_.report(runtime_->store, entry->stream_id);
    co_return RunEnd::Busy;
  }
  co_return co_await complete(entry, std::move(outcome));
}

void EventRouter::run_ended(std::uint64_t number, const std::shared_ptr<RunEntry>& entry,
                            RunEnd end) {
  {
    std::lock_guard lock(mutex_);
    // A second report of one run (a failure after the first) changes nothing.
    if (runs_.erase(number) == 0) return;
    ended_.push_back(Ended{entry->stream_id, entry->sequence, end});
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

asio::awaitable<EventRouter::RunEnd> EventRouter::complete(std::shared_ptr<RunEntry> entry,
                                                           Outcome outcome) {
  {
    std::lock_guard lock(mutex_);
    if (entry->completed) co_return RunEnd::Done;
    entry->completed = true;
  }
  // The stop recorded this run's end with the others'. Else, from here on, a
  // stop records this completion with its own write, ahead of what the runs
  // being stopped queued.
  if (!entry->owner_note->keep_end(
          runtime::RunOwnerNote::Completion{outcome.success, outcome.final_output, outcome.error}))
    co_return RunEnd::Done;
  auto event = events::Event::create(entry->stream_id,
                                     events::PipelineCompleted{entry->pipeline, outcome.success,
                                                               std::move(outcome.final_output),
                                                               std::move(outcome.error)},
                                     "kavo-serve")
                   .with_correlation(entry->correlation_id);
  // Refused as busy, the completion is tried again as the run's own writes
  // were, until serve is stopped: its stop records the completion with its
  // own write, or says it could not.
  events::RunWrites writes(stopping_);
  // A run that noted its process is closed through its note: the completion,
  // the note's removal and the claim's completion in one transaction, and
  // nothing appended when another process closed the run already.
  if (auto noted = entry->owner_note->get()) {
    const auto& note = entry->owner_note;
    (void)co_await writes.write_closing(
        event, [&]() -> asio::awaitable<std::expected<void, events::store::StoreError>> {
          auto published =
              co_await runtime_->bus->publish_as_owner(event, noted->key, noted->owner);
          if (!published) co_return std::unexpected(std::move(published.error()));
          note->completion_recorded();
          co_return std::expected<void, events::store::StoreError>{};
        });
    (void)co_await runtime_->store->checkpoint();
    co_return RunEnd::Done;
  }
  // Otherwise the completion finishes the run's claim; a request refused
  // before its run began is claimed and finished by it at once.
  std::optional<events::store::ClaimOutcome> outcome_of_claim;
  (void)co_await writes.write_closing(
      event, [&]() -> asio::awaitable<std::expected<void, events::store::StoreError>> {
        auto claimed = co_await runtime_->bus->publish_claiming(
            event, entry->request_id.to_string(), events::store::ClaimStep::Finish);
        if (!claimed) co_return std::unexpected(std::move(claimed.error()));
        outcome_of_claim = claimed->outcome;
        co_return std::expected<void, events::store::StoreError>{};
      });
  (void)co_await runtime_->store->checkpoint();
  if (outcome_of_claim == events::store::ClaimOutcome::Taken) co_return RunEnd::Taken;
  if (outcome_of_claim == events::store::ClaimOutcome::Busy) {
    {
      std::lock_guard lock(mutex_);
      entry->completed = false;
    }
    co_await held_notices_.report(runtime_->store, entry->stream_id);
    co_return RunEnd::Busy;
  }
  co_return RunEnd::Done;
}

asio::awaitable<void> EventRouter::record_stops() {
  if (!recording_.exchange(true)) {
    stopping_->set();
    // Each run would record its end once its commands are killed and its
    // steps cancelled, one write after another behind the appends the runs
    // queued: a serve killed a moment after its stop signal would leave most
    // of them open. Their ends go first, in one write, with the completions
    // of the runs that ended on their own and are still recording them.
    std::vector<runtime::StoppedRun> closing;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [_, entry] : runs_) {
        if (!entry->completed) entry->interrupted = true;
        closing.push_back(runtime::StoppedRun{entry->owner_note, entry->pipeline,
                                              entry->correlation_id, "kavo-serve"});
      }
    }
    // On the caller's executor: the router's may be busy with the runs.
    runtime::start_closing_stopped_runs(co_await asio::this_coro::executor, runtime_->bus,
                                        std::move(closing), std::string(kStoppedError), recorded_,
                                        stop_record_failed_);
  }
  co_await recorded_->wait();
}

asio::awaitable<RouterStopCounts> EventRouter::stop(std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  co_await record_stops();
  co_await loop_ended_->wait();
  // A run whose completion was written before the stop came may still be
  // listed for a moment: it is not one the stop interrupted.
  std::vector<std::shared_ptr<RunEntry>> in_flight;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, entry] : runs_) {
      if (entry->interrupted || !entry->completed) in_flight.push_back(entry);
    }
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
    if (entry->started) {
      (void)co_await complete(entry, Outcome{false, std::nullopt, std::string(kStoppedError)});
    }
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
  (void)co_await runtime::publish_run_completion(bus, owner_note, std::move(event), std::nullopt,
                                                 std::make_shared<events::RunWrites>());
  (void)co_await bus->store()->checkpoint();
}

}  // namespace kavo::handlers
