/*
 * Sorts the stored asker notes by what the replay saw in the log and removes those nothing waits
 * on. Notes of settled requests go at once; those without a request in the log go only if the
 * asker is gone and the id is not a request of the other kind. That last check needs a second read
 * of the log, made only when such candidates remain.
 */
#include "approval/note_sweep.hpp"

#include <vector>

#include "util/time/time.hpp"

namespace kavo::approval {
namespace {

namespace asio = boost::asio;

// Surely no longer running: gone by /proc (or silent past the bound), or of
// another boot, as an abandoned claim is judged.
bool asker_gone(const events::store::RequestOwner& owner, std::int64_t now) {
  const auto& me = events::store::current_request_owner();
  // Boot ids are compared only when both are known; a missing one proves nothing and leaves the
  // verdict to the judgement below.
  if (me && !owner.boot_id.empty() && !me->boot_id.empty() && owner.boot_id != me->boot_id) {
    return true;
  }
  return events::store::judge_request_owner(owner, now) == events::store::OwnerState::Gone;
}

// Drops from `ids` those that are requests of the other kind in the log.
asio::awaitable<bool> drop_other_requests(const events::store::EventStorePtr& store,
                                          const ReplayRules& rules,
                                          std::unordered_set<std::string>& ids) {
  // Without a way to read the other kind, no id is dropped and the caller goes on with all of
  // them.
  if (rules.other_request_tags.empty() || !rules.other_request_id) co_return true;
  std::uint64_t after = 0;
  for (;;) {
    auto page =
        co_await store->read_kinds_with_global_seq(rules.other_request_tags, after, kReplayPage);
    // False tells the caller that the ids are only partly checked, so none of them may be removed.
    if (!page) co_return false;
    for (const auto& [global, event] : *page) {
      if (auto id = rules.other_request_id(event)) ids.erase(*id);
    }
    // A page that is not full is the end of the log. This also covers an empty page, so `back()`
    // below has an element to read.
    if (page->size() < kReplayPage || ids.empty()) co_return true;
    after = page->back().first;
  }
}

}  // namespace

asio::awaitable<void> sweep_request_notes(const events::store::EventStorePtr& store,
                                          const RequestsSeen& seen, const ReplayRules& rules) {
  auto notes = co_await store->request_owners_with_prefix("");
  if (!notes || notes->empty()) co_return;
  const std::int64_t now = util::now().seconds;
  std::vector<std::string> answered;
  std::unordered_set<std::string> unasked;
  for (const auto& [id, owner] : *notes) {
    if (id.starts_with(events::store::kRunOwnerPrefix)) continue;
    // A settled request's note goes whether or not its asker still runs.
    if (seen.settled.contains(id)) {
      answered.push_back(id);
    } else if (!seen.requests.contains(id) && asker_gone(owner, now)) {
      // Only a candidate so far: the id may belong to the other kind, which this replay did not
      // collect.
      unasked.insert(id);
    }
  }
  for (auto& id : answered) (void)co_await store->forget_request_notes(std::move(id));
  // If the log cannot be read, the unasked notes all stay; the answered ones are already dealt
  // with.
  if (unasked.empty() || !co_await drop_other_requests(store, rules, unasked)) co_return;
  for (const auto& id : unasked) (void)co_await store->forget_request_notes(id);
}

}  // namespace kavo::approval
