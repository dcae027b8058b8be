#include "events/bus.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace kavo::events {

Subscription::Subscription(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}

Subscription::~Subscription() {
  if (queue_) queue_->close();
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

asio::awaitable<std::optional<SharedEvent>> Subscription::recv() {
  return queue_->recv();
}

asio::awaitable<std::expected<SharedEvent, util::RecvError>> Subscription::recv_for(
    std::chrono::steady_clock::duration timeout) {
  return queue_->recv_for(timeout);
}

std::expected<SharedEvent, util::RecvError> Subscription::try_recv() {
  return queue_->try_recv();
}

std::expected<SharedEvent, util::RecvError> Subscription::recv_blocking_for(
    std::chrono::steady_clock::duration timeout) {
  return queue_->recv_blocking_for(timeout);
}

EventBus::EventBus(store::EventStorePtr store) : store_(std::move(store)) {}

EventBus::~EventBus() {
  // The bus held the sending ends; with it gone nothing more can arrive.
  for (auto& subscriber : subscribers_) subscriber.queue->close();
}

namespace {

// Clears this publish's in-flight mark however the publish ends, a cancelled
// caller included, unless the publish moved the id into the seen set.
class InFlightMark {
 public:
  InFlightMark(std::function<void()> clear) : clear_(std::move(clear)) {}
  ~InFlightMark() {
    if (clear_) clear_();
  }
  void release() { clear_ = nullptr; }

 private:
  std::function<void()> clear_;
};

}  // namespace

asio::awaitable<std::expected<std::uint64_t, store::StoreError>> EventBus::publish(Event event) {
  // The id counts as seen from before the append: a watcher in this process
  // that reads the new row before the append returns must not deliver it too.
  const util::Uuid id = event.id;
  mark_in_flight(id);
  InFlightMark mark([this, id] { clear_in_flight(id); });

  auto appended = co_await store_->append(event);
  if (!appended) co_return std::unexpected(std::move(appended.error()));

  mark.release();
  fan_out_appended(std::move(event));
  co_return *appended;
}

asio::awaitable<std::expected<store::ClaimedAppend, store::StoreError>> EventBus::publish_claiming(
    Event event, std::string request_id, store::ClaimStep step) {
  const util::Uuid id = event.id;
  mark_in_flight(id);
  InFlightMark mark([this, id] { clear_in_flight(id); });

  auto appended = co_await store_->append_claiming(event, std::move(request_id), step);
  if (!appended) co_return std::unexpected(std::move(appended.error()));
  if (appended->outcome != store::ClaimOutcome::Claimed) co_return *appended;

  mark.release();
  fan_out_appended(std::move(event));
  co_return *appended;
}

asio::awaitable<std::expected<std::optional<std::uint64_t>, store::StoreError>>
EventBus::publish_as_owner(Event event, std::string request_id, store::RequestOwner owner) {
  const util::Uuid id = event.id;
  mark_in_flight(id);
  InFlightMark mark([this, id] { clear_in_flight(id); });

  auto appended = co_await store_->append_as_owner(event, std::move(request_id), std::move(owner));
  if (!appended) co_return std::unexpected(std::move(appended.error()));
  if (!*appended) co_return std::optional<std::uint64_t>{};

  mark.release();
  fan_out_appended(std::move(event));
  co_return *appended;
}

namespace {

// Holds one name of the answerers until the last copy of the token goes.
template <typename Answerers>
struct AnswerToken {
  std::shared_ptr<Answerers> answerers;
  std::string name;
  ~AnswerToken() {
    std::lock_guard lock(answerers->mutex);
    if (auto found = answerers->names.find(name); found != answerers->names.end()) {
      answerers->names.erase(found);
    }
  }
};

}  // namespace

std::shared_ptr<void> EventBus::answer_as(std::string name) {
  {
    std::lock_guard lock(answerers_->mutex);
    answerers_->names.insert(name);
  }
  return std::make_shared<AnswerToken<Answerers>>(answerers_, std::move(name));
}

bool EventBus::answers_as(const std::string& name) const {
  std::lock_guard lock(answerers_->mutex);
  return answerers_->names.contains(name);
}

asio::awaitable<std::expected<std::vector<bool>, store::StoreError>> EventBus::publish_all_as_owner(
    std::vector<store::OwnedEvents> groups) {
  std::vector<util::Uuid> ids;
  for (const auto& group : groups)
    for (const auto& event : group.events) ids.push_back(event.id);
  for (const auto& id : ids) mark_in_flight(id);
  InFlightMark mark([this, &ids] {
    for (const auto& id : ids) clear_in_flight(id);
  });

  auto appended = co_await store_->append_all_as_owner(groups);
  if (!appended) co_return std::unexpected(std::move(appended.error()));

  // Appended events move their mark to the seen set; the others lose it.
  mark.release();
  for (std::size_t k = 0; k < groups.size(); ++k) {
    for (auto& event : groups[k].events) {
      if ((*appended)[k]) {
        fan_out_appended(std::move(event));
      } else {
        clear_in_flight(event.id);
      }
    }
  }
  co_return *appended;
}

void EventBus::fan_out_appended(Event event) {
  note_published(event.id);
  std::shared_lock lock(subscribers_mutex_);
  if (subscribers_.empty()) return;
  put_to_matching_locked(std::make_shared<const Event>(std::move(event)), true);
}

Subscription EventBus::subscribe() {
  return add_subscriber(SUBSCRIPTION_CAPACITY, std::nullopt);
}

Subscription EventBus::subscribe_correlation(const util::Uuid& correlation_id) {
  return add_subscriber(CORRELATION_SUBSCRIPTION_CAPACITY, correlation_id);
}

Subscription EventBus::subscribe_where(EventPredicate predicate, std::size_t capacity) {
  return add_subscriber(capacity == 0 ? 1 : capacity, std::nullopt, std::move(predicate));
}

Subscription EventBus::subscribe_own_where(EventPredicate predicate, std::size_t capacity) {
  return add_subscriber(capacity == 0 ? 1 : capacity, std::nullopt, std::move(predicate), true);
}

void EventBus::deliver_from_store(SharedEvent event, Delivery delivery) {
  {
    std::lock_guard lock(seen_mutex_);
    if (seen_.ids.contains(event->id) || seen_.in_flight.contains(event->id)) return;
  }
  std::shared_lock lock(subscribers_mutex_);
  put_to_matching_locked(event, delivery == Delivery::TakenOver);
}

Subscription EventBus::add_subscriber(std::size_t capacity, std::optional<util::Uuid> filter,
                                      EventPredicate predicate, bool own_only) {
  auto queue = std::make_shared<EventQueue>(capacity);
  std::unique_lock lock(subscribers_mutex_);
  // A dropped Subscription closed its queue; its entry goes now, the rest keep their order.
  std::erase_if(subscribers_, [](const Subscriber& s) { return s.queue->is_closed(); });
  subscribers_.push_back(Subscriber{queue, std::move(filter), std::move(predicate), own_only});
  return Subscription(std::move(queue));
}

void EventBus::mark_in_flight(const util::Uuid& id) {
  std::lock_guard lock(seen_mutex_);
  ++seen_.in_flight[id];
}

void EventBus::clear_in_flight(const util::Uuid& id) {
  std::lock_guard lock(seen_mutex_);
  clear_in_flight_locked(id);
}

void EventBus::clear_in_flight_locked(const util::Uuid& id) {
  // Counted, because a second publish of the same id (refused by the store)
  // must not clear the mark of a first one still under way.
  auto it = seen_.in_flight.find(id);
  if (it == seen_.in_flight.end()) return;
  if (--it->second == 0) seen_.in_flight.erase(it);
}

void EventBus::note_published(const util::Uuid& id) {
  // Seen first, then the mark goes, under one lock: there is no moment in
  // which the id is neither.
  std::lock_guard lock(seen_mutex_);
  if (seen_.ids.insert(id).second) {
    seen_.order.push_back(id);
    if (seen_.order.size() > SEEN_CAPACITY) {
      seen_.ids.erase(seen_.order.front());
      seen_.order.pop_front();
    }
  }
  clear_in_flight_locked(id);
}

void EventBus::put_to_matching_locked(const SharedEvent& event, bool own) {
  for (const auto& subscriber : subscribers_) {
    if (subscriber.own_only && !own) continue;
    if (subscriber.correlation_filter && subscriber.correlation_filter != event->correlation_id) {
      continue;
    }
    // A dropped subscription's predicate may refer to what its owner held; it is
    // never asked once the queue is closed.
    if (subscriber.predicate && (subscriber.queue->is_closed() || !subscriber.predicate(*event))) {
      continue;
    }
    // Full or dropped: this subscriber misses the event; nobody else waits.
    (void)subscriber.queue->try_put(event);
  }
}

}  // namespace kavo::events
