// Deciding a request: every answer to an approval (a channel's, the replay's,
// the asker's own timeout) goes through here, so that the answer and the
// check that none came before it are one step in the store. Processes that
// start together, or a press that meets the asker's timeout, then leave one
// decision per request, whichever comes first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

#include "events/answer_writes.hpp"
#include "events/bus.hpp"

namespace kavo::approval {

// Publishes `answer` (an answer to the request `request_id`) unless the request
// has an answer already: true when this call decided it, false when another
// did first (nothing is appended or delivered then). With the decision the
// request's asker note and hand-over go: nothing waits on them any more.
boost::asio::awaitable<std::expected<bool, events::store::StoreError>> publish_decision(
    events::EventBusPtr bus, events::Event answer, std::string request_id);

// The answer's write alone, as publish_decision makes it: true when it decided
// the request, false when an answer came first. The notes stay.
boost::asio::awaitable<std::expected<bool, events::store::StoreError>> append_decision(
    const events::EventBusPtr& bus, events::Event answer, const std::string& request_id);

// A person's or a client's decision (a channel's): publish_decision, tried
// again while the log is locked (see events::record_answer). True when it
// decided the request, false when an answer came first; the loss's text when
// it could not be recorded, for the channel to tell whoever answered.
boost::asio::awaitable<std::expected<bool, std::string>> record_decision(
    events::EventBusPtr bus, events::Event answer, std::string request_id,
    std::chrono::milliseconds patience = events::kAnswerPatience);

}  // namespace kavo::approval
