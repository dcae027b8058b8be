#include "connectors/sink_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>
#include <variant>

#include "connectors/cancellable_sleep.hpp"

namespace kavo::connectors {

std::string normalise_on_name(std::string_view name) {
  if (name.find('_') != std::string_view::npos) return std::string(name);
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

KindSet normalise_on_names(const std::vector<std::string>& names) {
  KindSet out;
  for (const auto& name : names) out.insert(normalise_on_name(name));
  return out;
}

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

asio::awaitable<void> take_events(events::Subscription& subscription,
                                  const util::CancellationToken& shutdown,
                                  const util::CancellationToken& abandon,
                                  const EventHandler& handler) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto next = co_await (subscription.recv() || shutdown.wait());
    if (next.index() == 1) break;
    auto& event = std::get<0>(next);
    if (!event) co_return;
    co_await handler(std::move(*event));
  }
  // Events published before the signal are still delivered: a run that ends
  // just before shutdown gets its last outcome written. What is still queued
  // when the deliveries are abandoned stays undelivered.
  for (std::size_t handled = 0; handled < kDrainLimit && !abandon.is_cancelled(); ++handled) {
    auto queued = subscription.try_recv();
    if (!queued) co_return;
    co_await handler(std::move(*queued));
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

asio::awaitable<void> run_sink_loop(events::Subscription subscription,
                                    util::CancellationToken shutdown,
                                    util::CancellationToken abandon, EventHandler handler) {
  using namespace asio::experimental::awaitable_operators;
  co_await (take_events(subscription, shutdown, abandon, handler) ||
            abandon_after_grace(shutdown, abandon));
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
                             EventHandler handler, util::CancellationToken abandon) {
  // The predicate owns its copies: the bus may still ask it after the task ended.
  auto subscription = bus->subscribe_where([on = std::move(on), name](const events::Event& event) {
    return output_takes(on, name, event);
  });
  util::CancellationToken shutdown;
  util::JoinHandle task = util::spawn(
      std::move(executor),
      run_sink_loop(std::move(subscription), shutdown, std::move(abandon), std::move(handler)));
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
