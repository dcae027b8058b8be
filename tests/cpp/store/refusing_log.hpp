// A log that refuses the appends of chosen kinds of event, as SQLite does
// while another connection holds the write lock past the busy timeout (or
// with another error), and counts the tries of each kind. It may take a
// while over each refusal, as SQLite waits out its busy timeout, and refuse
// the notes of runs' owners too.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "events/store/busy.hpp"
#include "store/passing_store.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::events::store::testing {

class RefusingLog final : public PassingStore {
 public:
  static constexpr int kForever = -1;

  // Refuses `times` tries (kForever: until released) of the kinds named in
  // `kinds` (none named: every kind) with `error`; the `stop_at`-th refusal
  // sets `stop` first.
  RefusingLog(EventStorePtr inner, std::set<std::string> kinds, StoreError error,
              int times = kForever, std::shared_ptr<util::OneShot> stop = nullptr, int stop_at = 0)
      : PassingStore(std::move(inner)),
        kinds_(std::move(kinds)),
        error_(std::move(error)),
        left_(times),
        stop_(std::move(stop)),
        stop_at_(stop_at) {}

  static StoreError busy() { return StoreError::connection(busy_text()); }
  // The name owner notes are counted and refused under.
  static constexpr const char* kOwnerNote = "owner note";

  // Each refusal takes `wait` first, as SQLite's busy timeout does.
  void wait_before_refusing(std::chrono::milliseconds wait) { wait_ = wait; }
  // Owner notes are refused too when the kinds refused are all of them, or
  // name kOwnerNote.
  void refuse_owner_notes() { notes_ = true; }

  // Refuses nothing before the `n`-th append of `kind` is tried, as a lock
  // taken in the middle of a run.
  void refuse_from(std::string kind, int n) {
    std::lock_guard lock(mutex_);
    arming_kind_ = std::move(kind);
    arming_left_ = n;
  }

  // The tries refused so far, of every kind.
  int refusals() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }

  // From now on every append goes through.
  void release() { released_ = true; }

  int tries(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    auto found = tries_.find(kind);
    return found == tries_.end() ? 0 : found->second;
  }

  StoreTask<std::uint64_t> append(Event& e) override {
    if (auto refused = co_await refuse(e)) co_return std::unexpected(*refused);
    co_return co_await PassingStore::append(e);
  }
  StoreTask<std::optional<std::uint64_t>> append_as_owner(Event& e, std::string id,
                                                          RequestOwner owner) override {
    if (auto refused = co_await refuse(e)) co_return std::unexpected(*refused);
    co_return co_await PassingStore::append_as_owner(e, std::move(id), std::move(owner));
  }
  StoreTask<ClaimedAppend> append_claiming(Event& e, std::string id, ClaimStep step) override {
    if (auto refused = co_await refuse(e)) co_return std::unexpected(*refused);
    co_return co_await PassingStore::append_claiming(e, std::move(id), step);
  }
  StoreTask<std::vector<bool>> append_all_as_owner(std::vector<OwnedEvents>& groups) override {
    for (const auto& group : groups)
      for (const auto& e : group.events)
        if (auto refused = co_await refuse(e)) co_return std::unexpected(*refused);
    co_return co_await PassingStore::append_all_as_owner(groups);
  }
  StoreTask<void> record_request_owner(std::string id, RequestOwner owner) override {
    if (notes_) {
      if (auto refused = co_await refuse(kOwnerNote)) co_return std::unexpected(*refused);
    }
    co_return co_await PassingStore::record_request_owner(std::move(id), std::move(owner));
  }

 private:
  boost::asio::awaitable<std::optional<StoreError>> refuse(const Event& e) {
    co_return co_await refuse(std::string(e.kind.type_name()));
  }
  boost::asio::awaitable<std::optional<StoreError>> refuse(const std::string& kind) {
    auto refused = count_try(kind);
    if (refused && wait_ > std::chrono::milliseconds::zero()) {
      util::OneShot never;
      (void)co_await never.wait_for(wait_);
    }
    co_return refused;
  }
  std::optional<StoreError> count_try(const std::string& kind) {
    std::lock_guard lock(mutex_);
    if (arming_left_ > 0 && kind == arming_kind_) --arming_left_;
    if (arming_left_ > 0) return std::nullopt;
    if (!kinds_.empty() && !kinds_.contains(kind)) return std::nullopt;
    ++tries_[kind];
    if (released_ || left_ == 0) return std::nullopt;
    if (left_ > 0) --left_;
    ++refused_;
    if (stop_ && ++refusals_ == stop_at_) stop_->set();
    return error_;
  }

  const std::set<std::string> kinds_;
  const StoreError error_;
  mutable std::mutex mutex_;
  std::map<std::string, int> tries_;
  int refusals_ = 0;
  int refused_ = 0;
  int left_;
  std::chrono::milliseconds wait_{0};
  std::string arming_kind_;
  int arming_left_ = 0;
  bool notes_ = false;
  std::atomic<bool> released_{false};
  std::shared_ptr<util::OneShot> stop_;
  int stop_at_;
};

}  // namespace kavo::events::store::testing
