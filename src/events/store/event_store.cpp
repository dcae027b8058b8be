/*
 * Answers for a store that does not override the optional operations. The reading ones are built
 * on the reads every store must provide: they page through the log by global row id and filter, so
 * their cost grows with the rows passed over, not with the matches. The ones about owners, claims,
 * hand-overs and deliveries keep no state: notes succeed without being recorded and lookups come
 * back empty. Appends bound to an owner or a claim become plain appends. A store error ends a
 * composed operation at once and drops what it had gathered, except an error from forgetting an
 * owner, which is ignored.
 */
#include "events/store/event_store.hpp"

namespace kavo::events::store {

StoreTask<ChainCheck> EventStore::check_chain(std::string stream_id) {
  auto verified = co_await verify_chain(stream_id);
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  // Once the chain has begun every later row must verify, so whatever the
  // check passed over predates it.
  auto total = co_await count(std::move(stream_id), std::nullopt);
  if (!total) co_return std::unexpected(std::move(total.error()));
  // With 10 events of which 7 were checked, 3 are legacy. The two numbers come from separate
  // calls, so the comparison keeps the unsigned subtraction from wrapping round should the count
  // be the smaller one.
  co_return ChainCheck{*verified, *total > *verified ? *total - *verified : 0};
}

StoreTask<std::vector<StoredEventJson>> EventStore::read_all_json_with_global_seq(
    std::uint64_t from_global_seq, std::uint64_t limit) {
  auto events = co_await read_all_with_global_seq(from_global_seq, limit);
  if (!events) co_return std::unexpected(std::move(events.error()));
  std::vector<StoredEventJson> texts;
  texts.reserve(events->size());
  for (const auto& [global, event] : *events) {
    texts.push_back({global, std::string(event.kind.kind_tag()), event.to_json_text()});
  }
  co_return texts;
}

StoreTask<std::vector<std::pair<std::uint64_t, Event>>> EventStore::read_kinds_with_global_seq(
    std::vector<std::string> kind_tags, std::uint64_t from_global_seq, std::uint64_t limit) {
  constexpr std::uint64_t kPage = 1024;
  std::vector<std::pair<std::uint64_t, Event>> found;
  std::uint64_t after = from_global_seq;
  // A limit of 0 returns an empty list without reading the log.
  while (found.size() < limit) {
    auto page = co_await read_all_with_global_seq(after, kPage);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (auto& [global, event] : *page) {
      if (found.size() >= limit) break;
      const std::string_view tag = event.kind.kind_tag();
      for (const auto& wanted : kind_tags) {
        if (tag == wanted) {
          // The event is moved out here, so the loop over the tags must end at the first match: a
          // tag listed twice would otherwise add a moved-from event.
          found.emplace_back(global, std::move(event));
          break;
        }
      }
    }
    // A short page is the end of the log: 1500 rows come as 1024 and 476. A log of exactly 1024
    // takes a second, empty page, and this break then keeps back() from being called on it.
    if (page->size() < kPage) break;
    // Goes on from the last row read, matching or not, so a page without matches still moves the
    // scan forward.
    after = page->back().first;
  }
  co_return found;
}

StoreTask<std::vector<Event>> EventStore::read_approval_events(std::string approval_id) {
  constexpr std::uint64_t kPage = 1024;
  std::vector<Event> found;
  std::uint64_t after = 0;
  for (;;) {
    auto page = co_await read_all_with_global_seq(after, kPage);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (auto& [global, event] : *page) {
      // Stays null for events of other kinds; an event holds one kind, so at most one of the three
      // lookups sets it.
      const std::string* id = nullptr;
      if (const auto* asked = event.kind.get_if<ApprovalRequested>()) id = &asked->approval_id;
      if (const auto* granted = event.kind.get_if<ApprovalGranted>()) id = &granted->approval_id;
      if (const auto* denied = event.kind.get_if<ApprovalDenied>()) id = &denied->approval_id;
      if (id != nullptr && *id == approval_id) found.push_back(std::move(event));
    }
    if (page->size() < kPage) break;
    after = page->back().first;
  }
  co_return found;
}

StoreTask<void> EventStore::record_request_owner(std::string, RequestOwner) {
  co_return StoreResult<void>{};
}

StoreTask<std::map<std::string, RequestOwner>> EventStore::request_owners(
    std::vector<std::string>) {
  co_return std::map<std::string, RequestOwner>{};
}

StoreTask<std::map<std::string, RequestOwner>> EventStore::request_owners_with_prefix(std::string) {
  co_return std::map<std::string, RequestOwner>{};
}

StoreTask<bool> EventStore::forget_request_owner(std::string, RequestOwner) {
  co_return false;
}

StoreTask<void> EventStore::forget_request_notes(std::string) {
  co_return StoreResult<void>{};
}

StoreTask<bool> EventStore::adopt_request(std::string, RequestOwner) {
  co_return true;
}

StoreTask<void> EventStore::hand_over_request(std::string, std::string) {
  co_return StoreResult<void>{};
}

StoreTask<bool> EventStore::take_handed_request(std::string, std::string, HandedTake) {
  // No hand-over is ever noted here, so there is none to take.
  co_return false;
}

StoreTask<void> EventStore::note_handed_request_sent(std::string, std::string) {
  co_return StoreResult<void>{};
}

StoreTask<bool> EventStore::is_handed_over(std::string, std::string) {
  co_return false;
}

StoreTask<std::vector<std::string>> EventStore::handed_requests(std::string) {
  co_return std::vector<std::string>{};
}

StoreTask<ClaimedAppend> EventStore::append_claiming(Event& event, std::string, ClaimStep) {
  auto sequence = co_await append(event);
  if (!sequence) co_return std::unexpected(std::move(sequence.error()));
  // Without claims no other run can hold the request, so a successful append always counts as
  // claimed.
  co_return ClaimedAppend{ClaimOutcome::Claimed, *sequence};
}

StoreTask<std::set<std::string>> EventStore::claimed_requests(std::vector<std::string>) {
  co_return std::set<std::string>{};
}

StoreTask<std::vector<std::pair<std::uint64_t, Event>>> EventStore::read_stream_requests(
    std::string stream_id, std::uint64_t after_sequence, std::uint64_t up_to_global_seq,
    std::uint64_t limit) {
  // The row bound also serves as the limit: row ids after 0 are distinct, so at most that many
  // rows lie at or below it, and the limit cannot cut off a wanted one.
  auto requests = co_await read_kinds_with_global_seq({"pipeline_requested"}, 0, up_to_global_seq);
  if (!requests) co_return std::unexpected(std::move(requests.error()));
  std::vector<std::pair<std::uint64_t, Event>> found;
  for (auto& [global, event] : *requests) {
    // Rows come in id order, so the first one past the bound ends the search.
    if (found.size() >= limit || global > up_to_global_seq) break;
    if (event.stream_id == stream_id && event.sequence > after_sequence) {
      found.emplace_back(global, std::move(event));
    }
  }
  co_return found;
}

StoreTask<std::map<std::string, std::uint64_t>> EventStore::serve_positions() {
  co_return std::map<std::string, std::uint64_t>{};
}

StoreTask<void> EventStore::remember_serve_positions(std::map<std::string, std::uint64_t>) {
  co_return StoreResult<void>{};
}

StoreTask<void> EventStore::renew_owned(RequestOwner) {
  co_return StoreResult<void>{};
}

StoreTask<bool> EventStore::take_delivery(std::string, std::string) {
  // A no would tell the caller that another process makes the delivery, and nobody would.
  co_return true;
}

StoreTask<std::optional<ClaimHolder>> EventStore::stream_claim_holder(std::string, RequestOwner) {
  co_return std::optional<ClaimHolder>{};
}

StoreTask<std::optional<std::uint64_t>> EventStore::append_as_owner(Event& event,
                                                                    std::string request_id,
                                                                    RequestOwner owner) {
  auto appended = co_await append(event);
  if (!appended) co_return std::unexpected(std::move(appended.error()));
  (void)co_await forget_request_owner(std::move(request_id), std::move(owner));
  // The event is in the log by now, so a failed forget does not turn the answer into an error.
  // This version never answers none, which would mean that the owner record was gone.
  co_return std::optional<std::uint64_t>(*appended);
}

StoreTask<std::vector<bool>> EventStore::append_all_as_owner(std::vector<OwnedEvents>& groups) {
  std::vector<bool> appended;
  appended.reserve(groups.size());
  for (auto& group : groups) {
    for (auto& event : group.events) {
      auto sequence = co_await append(event);
      if (!sequence) co_return std::unexpected(std::move(sequence.error()));
    }
    (void)co_await forget_request_owner(group.request_id, group.owner);
    // Reached only once all the group's events are appended; a group without events counts as
    // appended too.
    appended.push_back(true);
  }
  co_return appended;
}

}  // namespace kavo::events::store
