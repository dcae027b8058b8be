#include "approval/replay_core.hpp"

#include <map>
#include <unordered_map>

#include "approval/note_sweep.hpp"
#include "events/store/request_owner.hpp"

namespace kavo::approval {
namespace {

namespace asio = boost::asio;

using Nanos = __int128;

Nanos nanos_of(const util::UtcTime& t) {
  return static_cast<Nanos>(t.seconds) * 1'000'000'000 + static_cast<Nanos>(t.nanos);
}

// The requests of the log, in log order, and the answers to each.
struct Scan {
  std::vector<std::string> order;
  std::unordered_map<std::string, events::Event> requests;
  std::unordered_map<std::string, std::vector<events::Event>> answers;
};

struct LogRequests {
  std::vector<events::Event> pending;
  RequestsSeen seen;
};

asio::awaitable<std::expected<LogRequests, std::string>> pending_requests(
    const events::store::EventStorePtr& store, const ReplayRules& rules) {
  Scan scan;
  std::uint64_t after = 0;
  for (;;) {
    auto page = co_await store->read_kinds_with_global_seq(rules.kind_tags, after, kReplayPage);
    if (!page) co_return std::unexpected(rules.error_prefix + page.error().message());
    for (auto& [global, event] : *page) {
      if (auto id = rules.request_id(event)) {
        // A later request with the same id replaces the earlier one.
        if (!scan.requests.contains(*id)) scan.order.push_back(*id);
        scan.requests.insert_or_assign(*id, std::move(event));
      } else if (auto answered = rules.answered_id(event)) {
        scan.answers[*answered].push_back(std::move(event));
      }
    }
    if (page->size() < kReplayPage) break;
    after = page->back().first;
  }
  LogRequests found;
  for (const auto& id : scan.order) {
    auto& request = scan.requests.at(id);
    found.seen.requests.insert(id);
    bool settled = false;
    if (auto found = scan.answers.find(id); found != scan.answers.end()) {
      for (const auto& answer : found->second) {
        if (rules.settles(answer, request)) {
          settled = true;
          break;
        }
      }
    }
    if (settled) {
      found.seen.settled.insert(id);
    } else {
      found.pending.push_back(std::move(request));
    }
  }
  co_return found;
}

// Whether this process asks `request` again: only where a channel of its name
// runs, and only once it is noted as the request's asker, which one process
// of several starting together becomes.
asio::awaitable<bool> take_over(const events::EventBusPtr& bus, const events::Event& request,
                                const std::string& id, const ReplayRules& rules) {
  if (rules.channel) {
    if (auto name = rules.channel(request); name && !bus->answers_as(*name)) co_return false;
  }
  const auto& me = events::store::current_request_owner();
  // A process that cannot tell who it is asks as before.
  if (!me) co_return true;
  auto adopted = co_await bus->store()->adopt_request(id, *me);
  // A store that cannot note it asks as before too.
  co_return !adopted || *adopted;
}

// Expires, leaves or asks again each pending request, by its asker's fate
// and its age.
asio::awaitable<std::expected<void, std::string>> settle_pending(
    const events::EventBusPtr& bus, const std::vector<events::Event>& pending,
    std::chrono::milliseconds timeout, const ReplayRules& rules, ReplayPass pass,
    ReplayOutcome& outcome) {
  std::vector<std::string> ids;
  for (const auto& request : pending) ids.push_back(*rules.request_id(request));
  auto owners = co_await bus->store()->request_owners(ids);
  if (!owners) co_return std::unexpected(rules.error_prefix + owners.error().message());

  const util::UtcTime now = util::now();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const events::Event& request = pending[i];
    const std::string& id = ids[i];
    const auto owner = owners->find(id);
    const auto state = owner == owners->end()
                           ? events::store::OwnerState::Unjudged
                           : events::store::judge_request_owner(owner->second, now.seconds);
    // Another process still waits for its own request, or may (one of another
    // pid namespace that keeps renewing): not ours to settle or to ask.
    if (state == events::store::OwnerState::Alive) {
      outcome.live.push_back(id);
      continue;
    }
    // The run that asked died with its process: nothing waits for an answer.
    if (state == events::store::OwnerState::Gone) {
      if (co_await rules.expire(bus, request, kAskerEnded)) outcome.expired.push_back(id);
      continue;
    }
    if (is_expired(request.timestamp, now, timeout)) {
      if (co_await rules.expire(bus, request, kRestartTimeout)) outcome.expired.push_back(id);
      continue;
    }
    // Asking again is for the full replay, once the channels run.
    if (pass == ReplayPass::DecideOnly) continue;
    // Another process starting now asks it, or none of this name runs here.
    if (!co_await take_over(bus, request, id, rules)) {
      outcome.live.push_back(id);
      continue;
    }
    // This process's channels take the request over.
    bus->deliver_from_store(std::make_shared<const events::Event>(request),
                            events::Delivery::TakenOver);
    outcome.redelivered.push_back(id);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

bool is_expired(const util::UtcTime& timestamp, const util::UtcTime& now,
                std::chrono::milliseconds timeout) {
  const Nanos limit = static_cast<Nanos>(timeout.count()) * 1'000'000;
  return nanos_of(now) - nanos_of(timestamp) >= limit;
}

asio::awaitable<std::expected<ReplayOutcome, std::string>> replay_pending(
    events::EventBusPtr bus, std::chrono::milliseconds timeout, ReplayRules rules,
    ReplayPass pass) {
  const auto& store = bus->store();
  auto found = co_await pending_requests(store, rules);
  if (!found) co_return std::unexpected(std::move(found.error()));
  ReplayOutcome outcome;
  if (!found->pending.empty()) {
    if (auto judged = co_await settle_pending(bus, found->pending, timeout, rules, pass, outcome);
        !judged) {
      co_return std::unexpected(std::move(judged.error()));
    }
  }
  if (pass == ReplayPass::Full) co_await sweep_request_notes(store, found->seen, rules);
  co_return outcome;
}

}  // namespace kavo::approval
