#include "connectors/sink_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>
#include <variant>

#include "connectors/cancellable_sleep.hpp"

namespace kavo::connectors {

namespace {

bool is_outcome_tag(std::string_view kind_tag) {
  return kind_tag == "outbound_dispatched" || kind_tag == "outbound_failed";
}

// The output that recorded an outcome event and the kind of the event it
// delivered; none for any other event.
struct OutcomeOrigin {
  std::string_view sink;
  std::string_view triggered_by;
};

std::optional<OutcomeOrigin> outcome_origin(const events::Event& event) {
  if (const auto* done = event.kind.get_if<events::OutboundDispatched>())
    return OutcomeOrigin{done->sink, done->triggered_by};
  if (const auto* failed = event.kind.get_if<events::OutboundFailed>())
    return OutcomeOrigin{failed->sink, failed->triggered_by};
  return std::nullopt;
}

// How many queued events a stopping output still handles: one full queue.
constexpr std::size_t kDrainLimit = events::SUBSCRIPTION_CAPACITY;

// The output's task: its events, what it needs to handle them, and whether
// each delivery is taken first.
struct SinkTask {
  std::string name;
  events::store::EventStorePtr store;  // set when deliveries are taken
  util::CancellationToken shutdown;
  util::CancellationToken abandon;
  EventHandler handler;
};

// Takes the delivery when it must be taken, then makes it. The taking is
// written only now, as the output comes to the event, never when the event is
// queued: what a stopping process never came to is left for the others. It is
// not raced against the end of the grace: a taking written after the output
// stopped waiting for it would leave the delivery to no one.
asio::awaitable<void> handle(const SinkTask& task, events::SharedEvent event) {
  if (task.store) {
    auto taken = co_await task.store->take_delivery(task.name, event->id.to_string());
    if (taken && !*taken) co_return;
  }
  co_await task.handler(std::move(event));
}

asio::awaitable<void> take_events(events::Subscription& subscription, const SinkTask& task) {
  using namespace asio::experimental::awaitable_operators;
  // Once stopped, the output receives nothing more here: a receive that wins
  // against a signal already given would go on taking events for as long as
  // any are queued, past the end of the grace, each of them taken in the log
  // and given up without an attempt. An event received as the signal came is
  // handled like a queued one.
  while (!task.shutdown.is_cancelled()) {
    auto next = co_await (subscription.recv() || task.shutdown.wait());
    if (next.index() == 1) break;
    auto& event = std::get<0>(next);
    if (!event) co_return;
    co_await handle(task, std::move(*event));
  }
  // Events published before the signal are still delivered, and so are those
  // queued while these are, up to one full queue: a run that ends just before
  // shutdown gets its last outcome written, and an output reporting failures
  // sees those recorded meanwhile. Once the deliveries are abandoned nothing
  // more is taken: what is still queued stays untaken and unrecorded, for a
  // process beside this one to deliver.
  for (std::size_t handled = 0; handled < kDrainLimit && !task.abandon.is_cancelled(); ++handled) {
    auto queued = subscription.try_recv();
    if (!queued) co_return;
    co_await handle(task, std::move(*queued));
  }
}

// Cancels `abandon` the grace after `shutdown`; never ends by itself.
asio::awaitable<void> abandon_after_grace(util::CancellationToken shutdown,
                                          util::CancellationToken abandon) {
  co_await shutdown.wait();
  (void)co_await sleep_unless_cancelled(kDeliveryGrace, abandon);
  abandon.cancel();
  util::CancellationToken never;
  co_await never.wait();
}

asio::awaitable<void> run_sink_loop(events::Subscription subscription, SinkTask task) {
  using namespace asio::experimental::awaitable_operators;
  co_await (take_events(subscription, task) || abandon_after_grace(task.shutdown, task.abandon));
}

}  // namespace

bool output_takes(const KindSet& on, std::string_view sink_name, const events::Event& event) {
  // The loop is cut where it starts: an output's own outcomes would feed it
  // for ever, and outcomes of outcomes would let two outputs feed each other.
  if (const auto origin = outcome_origin(event)) {
    if (origin->sink == sink_name || is_outcome_tag(origin->triggered_by)) return false;
  }
  return on.empty() || on.contains(event.kind.kind_tag());
}

std::string with_line_end(std::string text, bool newline) {
  if (newline && !text.ends_with('\n')) text.push_back('\n');
  return text;
}

PluginHandle start_sink_loop(asio::any_io_executor executor, std::string name,
                             std::string type_name, const events::EventBusPtr& bus, KindSet on,
                             EventHandler handler, Deliveries deliveries,
                             util::CancellationToken abandon) {
  // The predicate owns its copies: the bus may still ask it after the task ended.
  auto subscription = bus->subscribe_where([on = std::move(on), name](const events::Event& event) {
    return output_takes(on, name, event);
  });
  util::CancellationToken shutdown;
  SinkTask sink{name, deliveries == Deliveries::Taken ? bus->store() : nullptr, shutdown,
                std::move(abandon), std::move(handler)};
  util::JoinHandle task =
      util::spawn(std::move(executor), run_sink_loop(std::move(subscription), std::move(sink)));
  return PluginHandle{std::move(name), std::move(type_name), shutdown, std::move(task)};
}

asio::awaitable<void> publish_outcome(events::EventBus& bus, const events::Event& trigger,
                                      std::string_view sink_name, std::string_view sink_type,
                                      std::expected<std::uint16_t, std::string> outcome) {
  const std::string triggered_by(trigger.kind.kind_tag());
  events::EventKind kind =
      outcome
          ? events::EventKind(events::OutboundDispatched{
                std::string(sink_name), std::string(sink_type), *outcome, triggered_by})
          : events::EventKind(events::OutboundFailed{std::string(sink_name), std::string(sink_type),
                                                     std::move(outcome.error()), triggered_by});
  events::Event event =
      events::Event::create(trigger.stream_id, std::move(kind), std::string(sink_name));
  event.correlation_id = trigger.correlation_id;
  (void)co_await bus.publish(std::move(event));
}

}  // namespace kavo::connectors
