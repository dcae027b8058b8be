// A store that passes every operation on to another, the ones with a default
// too (owners, claims, hand-overs): a test derives from it to hold or change
// one operation of a real store and keep all the others as they are.
#pragma once

#include "events/store/event_store.hpp"

namespace kavo::events::store::testing {

// The methods are plain functions, not coroutines: each returns the inner store's task as it is,
// so results and errors arrive unchanged. Overriding one method changes only calls made through
// this object. Calls the inner store makes to itself stay inside it, and no method here goes
// through another.
class PassingStore : public EventStore {
 public:
  // The pointer must not be null, since every method dereferences it without a check.
  explicit PassingStore(EventStorePtr inner) : inner_(std::move(inner)) {}

  // The event goes on by reference, so what the inner store writes into it reaches the caller, and
  // it must live until the task has finished. Events are also written by append_claiming,
  // append_as_owner and append_all_as_owner; a derived class that is to stop every append has to
  // override all four, as RefusingLog does.
  StoreTask<std::uint64_t> append(Event& e) override { return inner_->append(e); }
  // Strings taken by value are moved on, here and below, so they are copied at most once at the
  // call and belong to the inner call afterwards.
  StoreTask<std::vector<Event>> read_stream(std::string s, std::uint64_t from) override {
    return inner_->read_stream(std::move(s), from);
  }
  // Both numbers have the same type, so a swap would compile: the start comes first, then the
  // limit.
  StoreTask<std::vector<Event>> read_all(std::uint64_t from, std::uint64_t limit) override {
    return inner_->read_all(from, limit);
  }
  StoreTask<std::vector<std::pair<std::uint64_t, Event>>> read_all_with_global_seq(
      std::uint64_t from, std::uint64_t limit) override {
    return inner_->read_all_with_global_seq(from, limit);
  }
  StoreTask<std::vector<StoredEventJson>> read_all_json_with_global_seq(
      std::uint64_t from, std::uint64_t limit) override {
    return inner_->read_all_json_with_global_seq(from, limit);
  }
  StoreTask<std::uint64_t> max_global_seq() override { return inner_->max_global_seq(); }
  StoreTask<std::uint64_t> last_sequence(std::string s) override {
    return inner_->last_sequence(std::move(s));
  }
  // An empty tag stays empty on the way through; it is not turned into an empty string.
  StoreTask<std::uint64_t> count(std::string s, std::optional<std::string> tag) override {
    return inner_->count(std::move(s), std::move(tag));
  }
  StoreTask<std::uint64_t> verify_chain(std::string s) override {
    return inner_->verify_chain(std::move(s));
  }
  // Passed on separately from verify_chain, so a test that changes one of the two checks leaves
  // the other real.
  StoreTask<ChainCheck> check_chain(std::string s) override {
    return inner_->check_chain(std::move(s));
  }
  StoreTask<std::vector<std::pair<std::string, std::uint64_t>>> list_streams() override {
    return inner_->list_streams();
  }
  StoreTask<std::vector<std::string>> list_stream_heads() override {
    return inner_->list_stream_heads();
  }
  // The order of the two strings matters: the callers in the read tests give the tag of the
  // request first and that of the reply second.
  StoreTask<std::vector<Event>> find_unanswered(std::string a, std::string b) override {
    return inner_->find_unanswered(std::move(a), std::move(b));
  }
  StoreTask<void> checkpoint() override { return inner_->checkpoint(); }
  StoreTask<std::vector<std::pair<std::uint64_t, Event>>> read_kinds_with_global_seq(
      std::vector<std::string> tags, std::uint64_t from, std::uint64_t limit) override {
    return inner_->read_kinds_with_global_seq(std::move(tags), from, limit);
  }
  StoreTask<std::vector<Event>> read_approval_events(std::string id) override {
    return inner_->read_approval_events(std::move(id));
  }
  // From here on come the owner notes. RefusingLog overrides this one to refuse a note before it
  // reaches the inner store, while the reads and removals of notes still go through.
  StoreTask<void> record_request_owner(std::string id, RequestOwner owner) override {
    return inner_->record_request_owner(std::move(id), std::move(owner));
  }
  StoreTask<std::map<std::string, RequestOwner>> request_owners(
      std::vector<std::string> ids) override {
    return inner_->request_owners(std::move(ids));
  }
  StoreTask<std::map<std::string, RequestOwner>> request_owners_with_prefix(
      std::string prefix) override {
    return inner_->request_owners_with_prefix(std::move(prefix));
  }
  // The bool is the inner store's answer and is separate from a StoreError, which the task carries
  // in place of a value.
  StoreTask<bool> forget_request_owner(std::string id, RequestOwner owner) override {
    return inner_->forget_request_owner(std::move(id), std::move(owner));
  }
  StoreTask<void> forget_request_notes(std::string id) override {
    return inner_->forget_request_notes(std::move(id));
  }
  StoreTask<bool> adopt_request(std::string id, RequestOwner me) override {
    return inner_->adopt_request(std::move(id), std::move(me));
  }
  StoreTask<void> hand_over_request(std::string id, std::string channel) override {
    return inner_->hand_over_request(std::move(id), std::move(channel));
  }
  // The HandedTake value is handed on untouched, so the inner store alone acts on it.
  StoreTask<bool> take_handed_request(std::string id, std::string channel,
                                      HandedTake which) override {
    return inner_->take_handed_request(std::move(id), std::move(channel), which);
  }
  StoreTask<void> note_handed_request_sent(std::string id, std::string channel) override {
    return inner_->note_handed_request_sent(std::move(id), std::move(channel));
  }
  StoreTask<bool> is_handed_over(std::string id, std::string channel) override {
    return inner_->is_handed_over(std::move(id), std::move(channel));
  }
  StoreTask<std::vector<std::string>> handed_requests(std::string channel) override {
    return inner_->handed_requests(std::move(channel));
  }
  // A claim and its event travel in one call to the inner store. Splitting it here into an append
  // and a second call would take away whatever the inner store does with the two together.
  StoreTask<ClaimedAppend> append_claiming(Event& e, std::string id, ClaimStep step) override {
    return inner_->append_claiming(e, std::move(id), step);
  }
  StoreTask<std::set<std::string>> claimed_requests(std::vector<std::string> ids) override {
    return inner_->claimed_requests(std::move(ids));
  }
  // Three numbers of one type follow the stream: `after`, `up_to`, `limit`. They must keep this
  // order, as the compiler would not notice a swap.
  StoreTask<std::vector<std::pair<std::uint64_t, Event>>> read_stream_requests(
      std::string s, std::uint64_t after, std::uint64_t up_to, std::uint64_t limit) override {
    return inner_->read_stream_requests(std::move(s), after, up_to, limit);
  }
  StoreTask<std::map<std::string, std::uint64_t>> serve_positions() override {
    return inner_->serve_positions();
  }
  StoreTask<void> remember_serve_positions(std::map<std::string, std::uint64_t> p) override {
    return inner_->remember_serve_positions(std::move(p));
  }
  StoreTask<void> renew_owned(RequestOwner owner) override {
    return inner_->renew_owned(std::move(owner));
  }
  StoreTask<bool> take_delivery(std::string output, std::string event_id) override {
    return inner_->take_delivery(std::move(output), std::move(event_id));
  }
  StoreTask<std::optional<ClaimHolder>> stream_claim_holder(std::string s,
                                                            RequestOwner me) override {
    return inner_->stream_claim_holder(std::move(s), std::move(me));
  }
  // The result has three outcomes to keep apart: a sequence, an empty optional, and an error. All
  // pass through as they come.
  StoreTask<std::optional<std::uint64_t>> append_as_owner(Event& e, std::string id,
                                                          RequestOwner owner) override {
    return inner_->append_as_owner(e, std::move(id), std::move(owner));
  }
  // The groups stay the caller's and are not copied, so the vector must outlive the task, and
  // changes made to its events are seen by the caller.
  StoreTask<std::vector<bool>> append_all_as_owner(std::vector<OwnedEvents>& groups) override {
    return inner_->append_all_as_owner(groups);
  }

 private:
  // Private, so a derived class reaches the real store by calling PassingStore's own version of a
  // method, as in PassingStore::append(e).
  EventStorePtr inner_;
};

}  // namespace kavo::events::store::testing
