// The http_inbound connector: a webhook on one address and path whose
// accepted requests become messages (and pipeline requests) on the bus.
#pragma once

#include "connectors/plugin.hpp"
#include "plugin/registry.hpp"

namespace kavo::connectors {

// The largest request body the webhook reads; one byte more is refused with 413.
inline constexpr std::size_t kWebhookBodyLimit = 2 * 1024 * 1024;

[[nodiscard]] plugin::PluginFactoryPtr<InboundConnector> http_inbound_factory();

}  // namespace kavo::connectors
