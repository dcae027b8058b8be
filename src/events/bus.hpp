// The event bus: the one door through which every state change is recorded and
// announced. publish appends to the store first (the store is the source of
// truth), then hands one shared immutable copy of the event to every matching
// subscriber without waiting; a subscriber whose queue is full misses it.
// Events read back from the store (other processes' rows, found by the store
// watcher) come in through deliver_from_store, which skips what this bus
// published itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "events/event.hpp"
#include "events/store/event_store.hpp"
#include "util/async/bounded_queue.hpp"
#include "util/id/uuid.hpp"

namespace kavo::events {

inline constexpr std::size_t SEEN_CAPACITY = 8192;
inline constexpr std::size_t SUBSCRIPTION_CAPACITY = 256;
inline constexpr std::size_t CORRELATION_SUBSCRIPTION_CAPACITY = 4;

using SharedEvent = std::shared_ptr<const Event>;

// How an event read back from the store reaches the bus.
enum class Delivery {
  // Another process's row, brought by the store watcher.
  FromAnotherProcess,
  // A stored request this process takes over as its own: the start-up replay
  // hands a request whose asker is gone to this process's channels.
  TakenOver,
};
using EventQueue = util::BoundedQueue<SharedEvent>;

// The receiving end of one subscriber's queue. Dropping it closes the queue, so
// the bus skips the entry and prunes it at the next subscribe. Once the bus is
// gone the subscription still yields what was queued, then reports closed.
class Subscription {
 public:
  explicit Subscription(std::shared_ptr<EventQueue> queue);
  ~Subscription();
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept;

  // The next event; nullopt once the queue is closed and drained. Raced against
  // a timer on a serial executor it never loses an event (see BoundedQueue).
  asio::awaitable<std::optional<SharedEvent>> recv();
  // The next event, or RecvError::timed_out / closed; safe on any executor.
  asio::awaitable<std::expected<SharedEvent, util::RecvError>> recv_for(
      std::chrono::steady_clock::duration timeout);
  // The next queued event at once, or RecvError::empty / closed.
  [[nodiscard]] std::expected<SharedEvent, util::RecvError> try_recv();
  // Blocks the calling thread (never a runtime worker) up to `timeout`.
  [[nodiscard]] std::expected<SharedEvent, util::RecvError> recv_blocking_for(
      std::chrono::steady_clock::duration timeout);

 private:
  std::shared_ptr<EventQueue> queue_;
};

class EventBus {
 public:
  explicit EventBus(store::EventStorePtr store);
  // Closes every subscriber's queue: live subscriptions drain, then see closed.
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Appends the event, then fans it out carrying the sequence the store gave
  // it, and yields that sequence. A failed append is returned unchanged and
  // delivers nothing. The bus must outlive the call.
  asio::awaitable<std::expected<std::uint64_t, store::StoreError>> publish(Event event);

  // As publish, the event appended with EventStore::append_claiming: an event
  // the claim refuses is neither appended nor delivered.
  asio::awaitable<std::expected<store::ClaimedAppend, store::StoreError>> publish_claiming(
      Event event, std::string request_id, store::ClaimStep step);

  // As publish, appending through EventStore::append_as_owner: when the owner
  // record is gone nothing is appended or fanned out and the answer is none.
  asio::awaitable<std::expected<std::optional<std::uint64_t>, store::StoreError>> publish_as_owner(
      Event event, std::string request_id, store::RequestOwner owner);

  // As publish_as_owner for each group, in one append (EventStore::
  // append_all_as_owner); per group, whether it was appended and fanned out.
  asio::awaitable<std::expected<std::vector<bool>, store::StoreError>> publish_all_as_owner(
      std::vector<store::OwnedEvents> groups);

  // A subscription to every event published or delivered from now on.
  Subscription subscribe();
  // A subscription to the events whose correlation id is `correlation_id`.
  Subscription subscribe_correlation(const util::Uuid& correlation_id);
  // A subscription to the events the predicate accepts. The predicate is asked
  // before queueing, so events it refuses never take a place in the queue. It
  // runs on the publishing thread while the bus holds its subscriber lock: it
  // must be cheap, must not throw, must not call back into the bus, and must own
  // what it reads (capture by value): a publish on another thread may still be
  // asking it while the subscription is dropped.
  using EventPredicate = std::function<bool(const Event&)>;
  Subscription subscribe_where(EventPredicate predicate,
                               std::size_t capacity = SUBSCRIPTION_CAPACITY);
  // As subscribe_where, for events of this process only: those it publishes
  // and those it takes over (Delivery::TakenOver), never another process's
  // rows. Channels that ask a person subscribe so: a request is asked only
  // where its asker waits for the answer.
  Subscription subscribe_own_where(EventPredicate predicate,
                                   std::size_t capacity = SUBSCRIPTION_CAPACITY);

  // Fans out an event read from the store, unless this bus published it among
  // its last SEEN_CAPACITY events or is publishing it right now. Records
  // nothing. Another process's row skips the subscriptions to this process's
  // own events.
  void deliver_from_store(SharedEvent event, Delivery delivery = Delivery::FromAnotherProcess);

  // The names under which this process answers requests (its running
  // approval channels), each held while the returned token lives. An asker
  // whose channel does not run here hands its request to a process where
  // one of that name runs.
  [[nodiscard]] std::shared_ptr<void> answer_as(std::string name);
  [[nodiscard]] bool answers_as(const std::string& name) const;

  const store::EventStorePtr& store() const { return store_; }

 private:
  struct Subscriber {
    std::shared_ptr<EventQueue> queue;
    std::optional<util::Uuid> correlation_filter;
    EventPredicate predicate;
    bool own_only = false;
  };

  struct Answerers {
    mutable std::mutex mutex;
    std::multiset<std::string> names;
  };

  // The ids this bus published (a sliding window of the last SEEN_CAPACITY)
  // and those whose append is under way, counted per publish.
  struct SeenIds {
    std::unordered_set<util::Uuid> ids;
    std::deque<util::Uuid> order;
    std::unordered_map<util::Uuid, std::size_t> in_flight;
  };

  Subscription add_subscriber(std::size_t capacity, std::optional<util::Uuid> filter,
                              EventPredicate predicate = nullptr, bool own_only = false);
  void mark_in_flight(const util::Uuid& id);
  void clear_in_flight(const util::Uuid& id);
  void clear_in_flight_locked(const util::Uuid& id);
  void note_published(const util::Uuid& id);
  void put_to_matching_locked(const SharedEvent& event, bool own);
  // Marks the appended event seen and hands it to the matching subscribers.
  void fan_out_appended(Event event);

  const store::EventStorePtr store_;
  const std::shared_ptr<Answerers> answerers_ = std::make_shared<Answerers>();
  std::mutex seen_mutex_;
  SeenIds seen_;
  std::shared_mutex subscribers_mutex_;
  std::vector<Subscriber> subscribers_;
};

using EventBusPtr = std::shared_ptr<EventBus>;

}  // namespace kavo::events
