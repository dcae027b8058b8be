// The factories of the `connectors:` and `outputs:` sections, in the order
// they are registered. A type word with no factory here fails its section
// with "unknown plugin type '{}'".
#pragma once

#include <vector>

#include "connectors/plugin.hpp"
#include "plugin/registry.hpp"

namespace kavo::connectors {

[[nodiscard]] std::vector<plugin::PluginFactoryPtr<InboundConnector>> default_connector_factories();
[[nodiscard]] std::vector<plugin::PluginFactoryPtr<OutboundSink>> default_output_factories();

}  // namespace kavo::connectors
