// Building and starting the channels of the project's `approvals:` section.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "approval/approval_channel.hpp"
#include "approval/channel_factory.hpp"
#include "events/bus.hpp"
#include "util/yaml/value.hpp"

namespace kavo::approval {

struct BuiltChannels {
  std::vector<RunningChannel> running;                      // in entry order
  std::vector<std::pair<std::string, std::string>> failed;  // (name, why), in entry order
};

// Whether a terminal entry may prompt: not where standard input carries a wire.
enum class TerminalUse { Allowed, Reserved };

inline constexpr std::string_view kTerminalReservedReason =
    "terminal approvals are not available under mcp serve (standard input carries the MCP wire)";

// Builds every entry ("terminal" first, then "telegram", then `extra_factories`)
// and starts the built channels one after the other. A configuration error
// fails the whole section with "approvals: {}" before anything starts; a
// failed start is listed and the others still start. With the terminal
// reserved, terminal entries are checked but listed as failed, not started.
// `busy` says what a channel whose listening address is in use does.
boost::asio::awaitable<std::expected<BuiltChannels, std::string>> build_approval_channels(
    std::vector<util::YamlValue> entries, events::EventBusPtr bus,
    std::vector<ApprovalChannelFactoryPtr> extra_factories = {},
    TerminalUse terminal = TerminalUse::Allowed, BusyAddress busy = BusyAddress::Fail);

}  // namespace kavo::approval
