/*
 * Builds an error answer to a reasoning request, wraps it in an event with the given correlation
 * id and publishes it through the run's writer or directly on the bus. The publish result is
 * discarded either way, so callers cannot learn of a failure.
 */
#include "reasoning/reasoning_failure.hpp"

#include <utility>

#include "events/event.hpp"

namespace kavo::reasoning {

boost::asio::awaitable<void> publish_reasoning_failure(events::EventBusPtr bus,
                                                       std::string stream_id,
                                                       std::string request_id, std::string text,
                                                       util::Uuid correlation_id,
                                                       events::RunWritesPtr writes) {
  // `stream_id` is copied here because the event below still takes it.
  events::ReasoningAnswered answer{std::move(request_id), stream_id, std::move(text),
                                   "orchestrator", true};
  auto event = events::Event::create(std::move(stream_id), std::move(answer), "orchestrator")
                   .with_correlation(correlation_id);
  if (writes) {
    (void)co_await writes->publish(bus, std::move(event));
    co_return;
  }
  auto published = co_await bus->publish(std::move(event));
  (void)published;
}

}  // namespace kavo::reasoning
