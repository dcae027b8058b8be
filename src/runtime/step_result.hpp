// The outcome of one pipeline step and the one door through which the engine
// (runs, step tasks, the agent loop) publishes its events.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "events/bus.hpp"
#include "events/event_kind.hpp"
#include "events/run_writes.hpp"
#include "util/id/uuid.hpp"

namespace kavo::runtime {

struct StepResult {
  std::string step_id;
  // The agent's name; "tool:{}" for a tool step, "ask:{}" for an ask step.
  std::string agent_name;
  std::string output;
  std::uint64_t iterations = 0;
  bool success = false;

  // {"step_id":..,"agent_name":..,"output":..,"iterations":..,"success":..}
  [[nodiscard]] std::string to_json_text() const;

  friend bool operator==(const StepResult&, const StepResult&) = default;
};

// Publishes one event of a run with source "engine" and the run's correlation
// id through the run's writes (without them, through writes of its own that no
// stop ends): a write the locked log refuses is tried again, one lost for good
// is said on standard error, and the caller goes on either way.
boost::asio::awaitable<void> publish_engine_event(events::EventKind kind, events::EventBusPtr bus,
                                                  std::string stream_id, util::Uuid correlation_id,
                                                  events::RunWritesPtr writes);
boost::asio::awaitable<void> publish_engine_event(events::EventKind kind, events::EventBusPtr bus,
                                                  std::string stream_id, util::Uuid correlation_id);

}  // namespace kavo::runtime
