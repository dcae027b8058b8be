// Recording an answer a person or a client gave (a channel's decision on an
// approval, the answer to an ask step). Nothing but the answer's own write
// holds it: one refused because another process keeps the log locked for a
// while is tried again, as a run's own writes are, so that an answer typed
// meanwhile still counts; one lost for good is told to whoever gave it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "events/bus.hpp"
#include "events/event.hpp"
#include "events/run_writes.hpp"

namespace kavo::events {

// How long, in all, a refused answer is tried again: about as long as its
// asker waits for it by default. Past that the asker has recorded its own
// timeout (or could not either).
inline constexpr std::chrono::seconds kAnswerPatience{300};

// Tries `once` until it is done, tried again while the store answers busy
// for up to `patience` of refusals. None once recorded; otherwise the loss as
// lost_write_text says it.
boost::asio::awaitable<std::optional<std::string>> record_answer(
    WriteName name, WriteTry once, std::chrono::milliseconds patience = kAnswerPatience);

// record_answer for a plain publish of `answer`.
boost::asio::awaitable<std::optional<std::string>> publish_answer(
    EventBusPtr bus, Event answer, std::chrono::milliseconds patience = kAnswerPatience);

}  // namespace kavo::events
