#include "approval/replay_core.hpp"

#include <map>
#include <unordered_map>

#include "events/store/request_owner.hpp"

namespace kavo::approval {
namespace {

namespace asio = boost::asio;

using Nanos = __int128;

Nanos nanos_of(const util::UtcTime& t) {
  return static_cast<Nanos>(t.seconds) * 1'000'000'000 + static_cast<Nanos>(t.nanos);
}

// The requests no accepted answer settles, in log order.
struct Scan {
  std::vector<std::string> order;
  std::unordered_map<std::string, events::Event> requests;
  std::unordered_map<std::string, std::vector<events::Event>> answers;
};

asio::awaitable<std::expected<std::vector<events::Event>, std::string>> pending_requests(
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
  std::vector<events::Event> pending;
  for (const auto& id : scan.order) {
    auto& request = scan.requests.at(id);
    bool settled = false;
    if (auto found = scan.answers.find(id); found != scan.answers.end()) {
      for (const auto& answer : found->second) {
        if (rules.settles(answer, request)) {
          settled = true;
          break;
        }
      }
    }
    if (!settled) pending.push_back(std::move(request));
  }
  co_return pending;
}

}  // namespace

bool is_expired(const util::UtcTime& timestamp, const util::UtcTime& now,
                std::chrono::milliseconds timeout) {
  const Nanos limit = static_cast<Nanos>(timeout.count()) * 1'000'000;
  return nanos_of(now) - nanos_of(timestamp) >= limit;
}

asio::awaitable<std::expected<ReplayOutcome, std::string>> replay_pending(
    events::EventBusPtr bus, std::chrono::milliseconds timeout, ReplayRules rules) {
  const auto& store = bus->store();
  auto pending = co_await pending_requests(store, rules);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  ReplayOutcome outcome;
  if (pending->empty()) co_return outcome;

  std::vector<std::string> ids;
  for (const auto& request : *pending) ids.push_back(*rules.request_id(request));
  auto owners = co_await store->request_owners(ids);
  if (!owners) co_return std::unexpected(rules.error_prefix + owners.error().message());

  const util::UtcTime now = util::now();
  for (std::size_t i = 0; i < pending->size(); ++i) {
    const events::Event& request = (*pending)[i];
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
    // This process's channels take the request over.
    bus->deliver_from_store(std::make_shared<const events::Event>(request),
                            events::Delivery::TakenOver);
    outcome.redelivered.push_back(id);
  }
  co_return outcome;
}

}  // namespace kavo::approval
