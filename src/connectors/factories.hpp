// The factories of the `connectors:` and `outputs:` sections, in the order
// they are registered. A type word with no factory here fails its section
// with "unknown plugin type '{}'".
#pragma once

#include <string>
#include <vector>

#include "connectors/plugin.hpp"
#include "plugin/registry.hpp"
#include "util/yaml/value.hpp"

namespace kavo::connectors {

[[nodiscard]] std::vector<plugin::PluginFactoryPtr<InboundConnector>> default_connector_factories();
[[nodiscard]] std::vector<plugin::PluginFactoryPtr<OutboundSink>> default_output_factories();

// The keys of the `connectors:` and `outputs:` entries that the built-in types
// do not read, connectors first, each by its place in project.yml:
// "connectors[0].pipline", "outputs[1].retry.max_attempts". The keys of maps
// that are the user's own (`headers`, cron `inputs`, `filter` paths) are never
// among them, nor is an entry's `type`.
[[nodiscard]] std::vector<std::string> unknown_entry_keys(
    const std::vector<util::YamlValue>& connectors, const std::vector<util::YamlValue>& outputs);

}  // namespace kavo::connectors
