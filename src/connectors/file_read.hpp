// The file_read connector: at start it reads one file and publishes every
// non-blank line, or the whole text, once; it does not watch the file.
#pragma once

#include "connectors/plugin.hpp"
#include "plugin/registry.hpp"

namespace kavo::connectors {

[[nodiscard]] plugin::PluginFactoryPtr<InboundConnector> file_read_factory();

}  // namespace kavo::connectors
