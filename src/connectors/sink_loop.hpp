// What every output shares: the `on` kinds it reacts to, the subscription made
// before its task starts, the task that takes one event at a time until its
// shutdown signal (then handles what is already queued) or the end of the
// subscription, and the outcome event it records for each delivery.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/on_names.hpp"
#include "connectors/plugin.hpp"
#include "events/bus.hpp"
#include "util/cancellation/cancellation_token.hpp"

namespace kavo::connectors {

// Whether the output named `sink_name` with the `on` set handles the event. An
// empty set takes every kind. An outcome event (outbound_dispatched,
// outbound_failed) is taken like any other, unless the output recorded it
// itself or it reports the delivery of another outcome: so an output may
// report another's deliveries, and each event leads to at most two rounds of
// deliveries however the outputs listen, instead of outputs feeding each
// other, or themselves, without end.
[[nodiscard]] bool output_takes(const KindSet& on, std::string_view sink_name,
                                const events::Event& event);

// The text an output writes: with `newline`, a text not ending in "\n" (the
// empty one included) gets one.
[[nodiscard]] std::string with_line_end(std::string text, bool newline);

using EventHandler = std::function<asio::awaitable<void>(events::SharedEvent)>;

// How long after its shutdown signal an output may go on delivering: what is
// still under way then is abandoned, leaving time to record that within the
// runtime's wait for the task.
inline constexpr std::chrono::steady_clock::duration kDeliveryGrace = std::chrono::seconds(3);

// Who makes an output's deliveries when several processes run it.
enum class Deliveries {
  // Each process its own: what it writes goes to its own terminal.
  EachProcess,
  // One process for each event: the first to take the delivery in the store
  // (EventStore::take_delivery), when the output comes to it. Outputs that
  // send something beyond the process are taken so, by name: a `serve`
  // beside a `run` sees the run's events too, and would send each twice.
  Taken,
};

// Subscribes to the bus for the events the output takes, then spawns its task
// on `executor` and returns the handle. The task handles the events one at a
// time in arrival order. When the handle's signal is cancelled it receives
// nothing more, handles what its queue holds until the queue is empty (events
// queued meanwhile included, one full queue at most) and ends; it also ends
// with the subscription. `abandon` is cancelled `kDeliveryGrace` after the
// signal: a handler that may take long races it and ends at once, and no
// further queued event is taken or handled. A taking under way then is not
// cut short, and its event is handled.
// With Deliveries::Taken an event whose delivery another process took is
// skipped without a record; one whose taking the store refuses (its lock
// held too long, say) is delivered, as by a process alone.
[[nodiscard]] PluginHandle start_sink_loop(asio::any_io_executor executor, std::string name,
                                           std::string type_name, const events::EventBusPtr& bus,
                                           KindSet on, EventHandler handler, Deliveries deliveries,
                                           util::CancellationToken abandon = {});

// Records the outcome of one delivery on the trigger's stream: OutboundDispatched
// with the status, or OutboundFailed with the reason; source is the output's
// name, the correlation id the trigger's, `triggered_by` its kind tag. A failed
// publish is dropped.
asio::awaitable<void> publish_outcome(events::EventBus& bus, const events::Event& trigger,
                                      std::string_view sink_name, std::string_view sink_type,
                                      std::expected<std::uint16_t, std::string> outcome);

}  // namespace kavo::connectors
