#include "runtime/dead_runs.hpp"

#include <optional>

#include "events/store/request_owner.hpp"
#include "util/time/time.hpp"

namespace kavo::runtime {
namespace {

namespace asio = boost::asio;
using events::store::RequestOwner;
constexpr std::string_view kPipelinePrefix = "pipeline: ";

struct Opening {
  std::string pipeline;
  std::optional<util::Uuid> correlation_id;
};

// Where a run begins in its stream, or none when it never began.
//  - The run answering a request begins with the WorkflowStarted that names
//    the request as its cause. A request whose run wrote no start yet has no
//    run to close: it stays a request.
//  - A run that wrote its own request (a command's run) begins with it.
//  - A run whose id is no event of the stream (a fork-resume), and a note
//    written before runs had ids, is the stream's last start.
std::optional<std::size_t> run_start(const std::vector<events::Event>& events,
                                     const std::optional<std::string>& run_id) {
  if (run_id) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& cause = events[i].causation_id;
      if (events[i].kind.get_if<events::WorkflowStarted>() && cause &&
          cause->to_string() == *run_id) {
        return i;
      }
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].id.to_string() != *run_id) continue;
      if (events[i].source == "engine") return i;
      return std::nullopt;
    }
  }
  std::optional<std::size_t> last_request;
  for (std::size_t i = events.size(); i-- > 0;) {
    if (events[i].kind.get_if<events::WorkflowStarted>()) return i;
    if (!last_request && events[i].kind.get_if<events::PipelineRequested>()) last_request = i;
  }
  return last_request;
}

// True when the run begun at `start` has a completion: one before the next
// run's start on the stream (runs of one stream follow each other).
bool closed_after(const std::vector<events::Event>& events, std::size_t start) {
  bool started = events[start].kind.get_if<events::WorkflowStarted>() != nullptr;
  for (std::size_t i = start + 1; i < events.size(); ++i) {
    if (events[i].kind.get_if<events::PipelineCompleted>()) return true;
    if (!events[i].kind.get_if<events::WorkflowStarted>()) continue;
    if (started) return false;
    started = true;
  }
  return false;
}

// The pipeline and correlation the run's closing carries.
Opening opening_at(const std::vector<events::Event>& events, std::size_t start) {
  const events::Event& first = events[start];
  if (const auto* requested = first.kind.get_if<events::PipelineRequested>()) {
    return {requested->pipeline, first.correlation_id};
  }
  // A run that answers a request is named by it; a fork-resume by its own.
  for (std::size_t i = start; i-- > 0;) {
    const auto* requested = events[i].kind.get_if<events::PipelineRequested>();
    if (first.causation_id && events[i].id != *first.causation_id) continue;
    if (requested) return {requested->pipeline, first.correlation_id};
    if (first.causation_id) break;
  }
  std::string_view message = first.kind.get_if<events::WorkflowStarted>()->user_message;
  if (message.starts_with(kPipelinePrefix)) message.remove_prefix(kPipelinePrefix.size());
  return {std::string(message), first.correlation_id};
}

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
  auto start = run_start(*events, named->run_id);
  if (!start || closed_after(*events, *start)) {
    // Nothing to close: the note alone is left over.
    (void)co_await store->forget_request_owner(key, owner);
    co_return false;
  }
  auto opening = opening_at(*events, *start);
  auto closing =
      events::Event::create(named->stream_id,
                            events::PipelineCompleted{opening.pipeline, false, std::nullopt,
                                                      process_ended_error(owner.pid)},
                            "engine");
  closing.correlation_id = opening.correlation_id;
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

asio::awaitable<void> record_run_owner(events::store::EventStorePtr store, std::string stream_id,
                                       util::Uuid run_id, RunOwnerNotePtr note) {
  const auto& owner = events::store::current_request_owner();
  if (!store || !owner) co_return;
  std::string key = events::store::run_owner_key(stream_id, run_id.to_string());
  if (!co_await store->record_request_owner(key, *owner)) co_return;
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
                                             std::optional<util::Uuid> request_id) {
  auto noted = note ? note->get() : std::nullopt;
  if (!noted && request_id) {
    auto claimed = co_await bus->publish_claiming(std::move(completion), request_id->to_string(),
                                                  events::store::ClaimStep::Finish);
    co_return claimed && claimed->outcome == events::store::ClaimOutcome::Claimed;
  }
  if (!noted) co_return (co_await bus->publish(std::move(completion))).has_value();
  auto published = co_await bus->publish_as_owner(std::move(completion), noted->key, noted->owner);
  co_return published && published->has_value();
}

}  // namespace kavo::runtime
