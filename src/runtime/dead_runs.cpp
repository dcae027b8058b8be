#include "runtime/dead_runs.hpp"

#include <optional>

#include "events/run_splitter.hpp"
#include "events/store/request_owner.hpp"
#include "util/time/time.hpp"

namespace kavo::runtime {
namespace {

namespace asio = boost::asio;
using events::store::RequestOwner;

// The run a note stands for, as the stream's split into runs has it: the run
// of the request `run_id` (the request a run answers, or the one a command's
// run wrote itself). A run whose id is no request of the stream (a
// fork-resume), and a note written before runs had ids, is the run of the
// stream's last start, else its last run.
struct NotedRun {
  events::StreamRun run;
  bool by_request = false;  // found as the run of the request `run_id`
};

std::optional<NotedRun> noted_run(const std::vector<events::Event>& events,
                                  const std::optional<std::string>& run_id) {
  events::RunSplitter splitter;
  std::size_t last_start = 0;
  for (const auto& event : events) {
    const std::size_t owner = splitter.add(event);
    if (owner != 0 && event.kind.get_if<events::WorkflowStarted>()) last_start = owner;
  }
  const auto& runs = splitter.runs();
  if (run_id) {
    for (const auto& run : runs) {
      if (run.request_id.to_string() == *run_id) return NotedRun{run, true};
    }
  }
  if (last_start != 0) return NotedRun{runs[last_start - 1], false};
  if (!runs.empty()) return NotedRun{runs.back(), false};
  return std::nullopt;
}

// Whether the noted run is under way: begun and not completed. A request
// whose run wrote no start is under way only when it holds a claim, which
// its writer took with it (an MCP task's): nothing else will run it. Without
// one it stays a request, for the next serve to take.
asio::awaitable<bool> under_way(const events::store::EventStorePtr& store, const NotedRun& noted) {
  if (noted.run.completion) co_return false;
  if (noted.run.started || !noted.by_request) co_return true;
  auto claimed = co_await store->claimed_requests({noted.run.request_id.to_string()});
  co_return claimed && !claimed->empty();
}

// What a lost owner note is called in the line that says so.
constexpr std::string_view kOwnerNoteName = "the run's owner note";

std::string process_ended_error(std::int64_t pid) {
  std::string text = kRunProcessEnded;
  text.replace(text.find("{}"), 2, std::to_string(pid));
  return text;
}

// Closes the run of one dead owner's note; true when its completion was written.
asio::awaitable<bool> settle(const events::EventBusPtr& bus, const std::string& key,
                             const RequestOwner& owner) {
  const auto& store = bus->store();
  auto named = events::store::parse_run_owner_key(key);
  if (!named) co_return false;
  auto events = co_await store->read_stream(named->stream_id, 0);
  if (!events) co_return false;
  auto noted = noted_run(*events, named->run_id);
  if (!noted || !co_await under_way(store, *noted)) {
    // Nothing to close: the note alone is left over.
    (void)co_await store->forget_request_owner(key, owner);
    co_return false;
  }
  auto closing =
      events::Event::create(named->stream_id,
                            events::PipelineCompleted{noted->run.request.pipeline, false,
                                                      std::nullopt, process_ended_error(owner.pid)},
                            "engine");
  // The run's own id pairs the closing with this run, whatever else the
  // stream holds.
  closing.correlation_id = noted->run.correlation_id;
  // Another process starting now may settle the same run: the one that
  // removes the note with its completion closes it.
  auto published = co_await bus->publish_as_owner(std::move(closing), key, owner);
  co_return published && published->has_value();
}

}  // namespace

asio::awaitable<std::vector<std::string>> settle_dead_runs(events::EventBusPtr bus,
                                                           std::string proc_root) {
  std::vector<std::string> settled;
  auto owners = co_await bus->store()->request_owners_with_prefix(
      std::string(events::store::kRunOwnerPrefix));
  if (!owners) co_return settled;
  const std::int64_t now = util::now().seconds;
  for (auto& [key, owner] : *owners) {
    // Known dead by /proc, or, in another pid namespace, no longer renewing.
    if (events::store::judge_request_owner(owner, now, events::store::owner_renewal_bound(),
                                           proc_root) != events::store::OwnerState::Gone) {
      continue;
    }
    if (co_await settle(bus, key, owner)) {
      settled.push_back(events::store::parse_run_owner_key(key)->stream_id);
    }
  }
  co_return settled;
}

void RunOwnerNote::set(Noted noted) {
  std::lock_guard lock(mutex_);
  noted_ = std::move(noted);
}

std::optional<RunOwnerNote::Noted> RunOwnerNote::get() const {
  std::lock_guard lock(mutex_);
  return noted_;
}

std::optional<RunOwnerNote::Noted> RunOwnerNote::take_end() {
  std::lock_guard lock(mutex_);
  if (!noted_ || end_by_ != EndBy::Undecided) return std::nullopt;
  end_by_ = EndBy::Stop;
  return noted_;
}

void RunOwnerNote::give_back_end() {
  std::lock_guard lock(mutex_);
  if (end_by_ == EndBy::Stop) end_by_ = EndBy::Undecided;
}

bool RunOwnerNote::keep_end(std::optional<Completion> completion) {
  std::lock_guard lock(mutex_);
  if (end_by_ == EndBy::Stop) return false;
  end_by_ = EndBy::Run;
  if (completion) completion_ = std::move(completion);
  return true;
}

std::optional<std::pair<RunOwnerNote::Noted, RunOwnerNote::Completion>>
RunOwnerNote::kept_completion() const {
  std::lock_guard lock(mutex_);
  if (end_by_ != EndBy::Run || recorded_ || !noted_ || !completion_) return std::nullopt;
  return std::pair{*noted_, *completion_};
}

void RunOwnerNote::completion_recorded() {
  std::lock_guard lock(mutex_);
  recorded_ = true;
}

bool RunOwnerNote::end_taken() const {
  std::lock_guard lock(mutex_);
  return end_by_ == EndBy::Stop;
}

asio::awaitable<void> record_run_owner(events::store::EventStorePtr store, std::string stream_id,
                                       util::Uuid run_id, RunOwnerNotePtr note,
                                       events::RunWritesPtr writes) {
  const auto& owner = events::store::current_request_owner();
  if (!store || !owner) co_return;
  std::string key = events::store::run_owner_key(stream_id, run_id.to_string());
  events::WriteTry once = [&]() -> asio::awaitable<std::expected<void, events::store::StoreError>> {
    co_return co_await store->record_request_owner(key, *owner);
  };
  auto recorded = writes ? co_await writes->record({std::string(kOwnerNoteName), stream_id}, once)
                         : co_await once();
  if (!recorded) co_return;
  if (note) note->set({std::move(key), *owner});
}

void keep_claimed_run_note(const RunOwnerNotePtr& note, std::string_view stream_id,
                           const util::Uuid& run_id) {
  const auto& owner = events::store::current_request_owner();
  if (!note || !owner) return;
  note->set({events::store::run_owner_key(stream_id, run_id.to_string()), *owner});
}

asio::awaitable<bool> publish_run_completion(events::EventBusPtr bus, const RunOwnerNotePtr& note,
                                             events::Event completion,
                                             std::optional<util::Uuid> request_id,
                                             events::RunWritesPtr writes) {
  std::optional<RunOwnerNote::Completion> kept;
  if (const auto* completed = completion.kind.get_if<events::PipelineCompleted>()) {
    kept = RunOwnerNote::Completion{completed->success, completed->final_output, completed->error};
  }
  if (note && !note->keep_end(kept)) co_return false;
  bool recorded = false;
  // Each try looks at the note again: a stop's write may have recorded the
  // completion (and removed the note) between two tries.
  events::WriteTry once = [&]() -> asio::awaitable<std::expected<void, events::store::StoreError>> {
    auto noted = note ? note->get() : std::nullopt;
    if (!noted && request_id) {
      auto claimed = co_await bus->publish_claiming(completion, request_id->to_string(),
                                                    events::store::ClaimStep::Finish);
      if (!claimed) co_return std::unexpected(std::move(claimed.error()));
      recorded = claimed->outcome == events::store::ClaimOutcome::Claimed;
      co_return std::expected<void, events::store::StoreError>{};
    }
    if (!noted) {
      auto published = co_await bus->publish(completion);
      if (!published) co_return std::unexpected(std::move(published.error()));
      recorded = true;
      co_return std::expected<void, events::store::StoreError>{};
    }
    auto published = co_await bus->publish_as_owner(completion, noted->key, noted->owner);
    if (!published) co_return std::unexpected(std::move(published.error()));
    // Appended, or the note gone: a stop's write recorded it, or another
    // process closed the run.
    note->completion_recorded();
    recorded = published->has_value();
    co_return std::expected<void, events::store::StoreError>{};
  };
  if (!writes) {
    auto done = co_await once();
    co_return done&& recorded;
  }
  if (co_await writes->write_closing(completion, once)) co_return recorded;
  // Still open in the log: a stop that comes later records it failed.
  if (note && kept) {
    (void)note->keep_end(RunOwnerNote::Completion{false, kept->final_output, writes->lost()});
  }
  co_return false;
}

}  // namespace kavo::runtime
