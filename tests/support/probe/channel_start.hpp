// Starting the approval and reasoning channels of a probe command the way the
// commands start them: the terminal channel or the project's `approvals:`
// section, the terminal reasoning channel, then the start-up replays.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "approval/approval_channel.hpp"
#include "config/loader.hpp"
#include "events/bus.hpp"

namespace kavo::probe {

enum class ApprovalMode { none, terminal, project };

// "none", "terminal", "project"; nothing for another word.
std::optional<ApprovalMode> parse_approval_mode(const std::string& word);

struct StartedChannels {
  std::vector<approval::RunningChannel> approvals;
  std::optional<approval::RunningChannel> reasoning;
};

// Starts the approval channels of `mode` (failed starts are printed on
// standard error as "approval channel '{}' failed to start: {}"). An
// `approvals:` build error is the result's error.
boost::asio::awaitable<std::expected<std::vector<approval::RunningChannel>, std::string>>
start_approval_channels(ApprovalMode mode, const config::LoadedProject& project,
                        events::EventBusPtr bus);

// The approval channel requests are addressed to under `mode`.
std::optional<std::string> default_approval_channel(ApprovalMode mode,
                                                    const config::LoadedProject& project);

// Shuts the channels down, the approval channels first.
boost::asio::awaitable<void> stop_channels(StartedChannels channels);

}  // namespace kavo::probe
