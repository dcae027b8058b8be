// A store that passes every operation on to another, leaving the operations
// with a default to the interface, so tests can hold a store's own answers
// against the defaults'; a test derives from it to answer one operation its
// own way.
#pragma once

#include "events/store/event_store.hpp"

namespace kavo::events::store::testing {

class ForwardingStore : public EventStore {
 public:
  explicit ForwardingStore(EventStorePtr inner) : inner_(std::move(inner)) {}

  StoreTask<std::uint64_t> append(Event& e) override { return inner_->append(e); }
  StoreTask<std::vector<Event>> read_stream(std::string s, std::uint64_t from) override {
    return inner_->read_stream(std::move(s), from);
  }
  StoreTask<std::vector<Event>> read_all(std::uint64_t from, std::uint64_t limit) override {
    return inner_->read_all(from, limit);
  }
  StoreTask<std::vector<std::pair<std::uint64_t, Event>>> read_all_with_global_seq(
      std::uint64_t from, std::uint64_t limit) override {
    return inner_->read_all_with_global_seq(from, limit);
  }
  StoreTask<std::uint64_t> max_global_seq() override { return inner_->max_global_seq(); }
  StoreTask<std::uint64_t> last_sequence(std::string s) override {
    return inner_->last_sequence(std::move(s));
  }
  StoreTask<std::uint64_t> count(std::string s, std::optional<std::string> tag) override {
    return inner_->count(std::move(s), std::move(tag));
  }
  StoreTask<std::uint64_t> verify_chain(std::string s) override {
    return inner_->verify_chain(std::move(s));
  }
  StoreTask<std::vector<std::pair<std::string, std::uint64_t>>> list_streams() override {
    return inner_->list_streams();
  }
  StoreTask<std::vector<std::string>> list_stream_heads() override {
    return inner_->list_stream_heads();
  }
  StoreTask<std::vector<Event>> find_unanswered(std::string a, std::string b) override {
    return inner_->find_unanswered(std::move(a), std::move(b));
  }
  StoreTask<void> checkpoint() override { return inner_->checkpoint(); }

 private:
  EventStorePtr inner_;
};

}  // namespace kavo::events::store::testing
