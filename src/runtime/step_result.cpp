/*
 * Renders a step's outcome as JSON text and sends the engine's events to the bus. The publishing
 * overload without a run's writes forwards to the other one with a null pointer, so both take the
 * same path. The publish result is discarded, which is why callers get no sign of a lost event.
 */
#include "runtime/step_result.hpp"

#include "util/json/writer.hpp"

namespace kavo::runtime {

std::string StepResult::to_json_text() const {
  util::JsonWriter out;
  out.begin_object();
  out.key("step_id").string(step_id);
  out.key("agent_name").string(agent_name);
  out.key("output").string(output);
  out.key("iterations").number(iterations);
  out.key("success").boolean(success);
  out.end_object();
  return std::move(out).take();
}

boost::asio::awaitable<void> publish_engine_event(events::EventKind kind, events::EventBusPtr bus,
                                                  std::string stream_id,
                                                  util::Uuid correlation_id) {
  // The explicit nullptr selects the five-parameter overload; with four arguments this would call
  // itself.
  co_await publish_engine_event(std::move(kind), std::move(bus), std::move(stream_id),
                                correlation_id, nullptr);
}

boost::asio::awaitable<void> publish_engine_event(events::EventKind kind, events::EventBusPtr bus,
                                                  std::string stream_id, util::Uuid correlation_id,
                                                  events::RunWritesPtr writes) {
  auto event = events::Event::create(std::move(stream_id), std::move(kind), "engine")
                   .with_correlation(correlation_id);
  // Held in this coroutine's frame, so the fresh object lives until the publish below has ended.
  if (!writes) writes = std::make_shared<events::RunWrites>();
  (void)co_await writes->publish(bus, std::move(event));
}

}  // namespace kavo::runtime
