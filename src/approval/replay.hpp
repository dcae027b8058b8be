// At start-up, after the channels are running: the approval requests that
// earlier processes left without an accepted answer are denied with
// "requester_process_ended" when the asking process is known to be gone,
// "restart_timeout" when at least `timeout` old, and otherwise handed to the
// running channels again. Requests whose asking process still runs are left
// to it and listed as live.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

#include "approval/approval_channel.hpp"
#include "events/bus.hpp"

namespace kavo::approval {

// The age past which every command's start-up replay expires a request.
inline constexpr std::chrono::milliseconds kStartupReplayTimeout = std::chrono::seconds(300);

boost::asio::awaitable<std::expected<ReplayOutcome, std::string>> replay_pending_approvals(
    events::EventBusPtr bus, std::chrono::milliseconds timeout);

// The part of that replay that needs no running channel: denies the pending
// requests whose asker is gone and those at least `timeout` old whose asker
// does not still run, as the replay would. A channel that sends requests
// other processes left it does this first, so that none of those reaches the
// chat only to be denied a moment later.
boost::asio::awaitable<std::expected<ReplayOutcome, std::string>> deny_unawaited_approvals(
    events::EventBusPtr bus, std::chrono::milliseconds timeout);

}  // namespace kavo::approval
