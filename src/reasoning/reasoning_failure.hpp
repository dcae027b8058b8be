// Answering a reasoning request with an error, for whoever stops waiting on it
// (an ask step at its deadline, the start-up replay of old requests).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "events/bus.hpp"
#include "events/run_writes.hpp"
#include "util/id/uuid.hpp"

namespace kavo::reasoning {

// Publishes ReasoningAnswered{request_id, stream_id, text, "orchestrator", is_error}
// on `stream_id` with source "orchestrator": through `writes`, the asking
// run's, when given; otherwise tried once and a failure dropped.
boost::asio::awaitable<void> publish_reasoning_failure(events::EventBusPtr bus,
                                                       std::string stream_id,
                                                       std::string request_id, std::string text,
                                                       util::Uuid correlation_id,
                                                       events::RunWritesPtr writes = nullptr);

}  // namespace kavo::reasoning
