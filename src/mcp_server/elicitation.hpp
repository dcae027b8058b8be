// The approval channel "mcp_elicitation": a gated tool call is put before the
// person behind the MCP client through `elicitation/create`, and the answer is
// published as the approval's decision. The wait for the client has no time
// limit: the person may take as long as they need.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "events/bus.hpp"
#include "mcp_server/link.hpp"
#include "util/async/runtime.hpp"

namespace kavo::mcp_server {

inline constexpr std::string_view kElicitationChannel = "mcp_elicitation";

struct StartedChannel {
  std::string name;
  util::JoinHandle listener;
  // Tells this process's askers that the channel runs here (EventBus::answer_as).
  std::shared_ptr<void> presence;
};

// Subscribes to the bus (approval requests addressed to `name` only, so other
// traffic cannot push one out of the queue) and starts the listener, which
// opens one request task per approval.
[[nodiscard]] StartedChannel start_elicitation_channel(std::string name,
                                                       std::shared_ptr<ClientLink> link,
                                                       events::EventBusPtr bus,
                                                       asio::any_io_executor executor);

// One approval: asks the client (when it declared elicitation) and publishes
// the decision on the request's stream.
asio::awaitable<void> request_elicitation(std::string channel, std::shared_ptr<ClientLink> link,
                                          events::EventBusPtr bus, events::SharedEvent request);

// The params of `elicitation/create` for an approval.
[[nodiscard]] nlohmann::json elicitation_params(const std::string& description,
                                                const std::optional<std::string>& explanation);

}  // namespace kavo::mcp_server
