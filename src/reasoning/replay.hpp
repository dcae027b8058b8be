// At start-up: the reasoning requests left without an answer by earlier
// processes are answered "restart_timeout" as failures when at least `timeout`
// old, and otherwise handed to the running channels again; requests whose
// asking process still runs are left to it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

#include "approval/approval_channel.hpp"
#include "events/bus.hpp"

namespace kavo::reasoning {

boost::asio::awaitable<std::expected<approval::ReplayOutcome, std::string>>
replay_pending_reasoning(events::EventBusPtr bus, std::chrono::milliseconds timeout);

}  // namespace kavo::reasoning
