// A store whose appends through an owner record (a run's own completion) wait
// until the test opens them, as they would in a store whose queue is long
// with the writes of runs being stopped; every other operation passes on.
#pragma once

#include <memory>

#include "store/passing_store.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::events::store::testing {

class HeldOwnerAppends final : public PassingStore {
 public:
  using PassingStore::PassingStore;
  StoreTask<std::optional<std::uint64_t>> append_as_owner(Event& event, std::string request_id,
                                                          RequestOwner owner) override {
    waiting->set();
    co_await open->wait();
    co_return co_await PassingStore::append_as_owner(event, std::move(request_id),
                                                     std::move(owner));
  }

  std::shared_ptr<util::OneShot> waiting = std::make_shared<util::OneShot>();
  std::shared_ptr<util::OneShot> open = std::make_shared<util::OneShot>();
};

}  // namespace kavo::events::store::testing
