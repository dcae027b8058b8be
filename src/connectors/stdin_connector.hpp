// The stdin connector: every non-empty line of standard input becomes a
// message. Lines come from the process's one reader of descriptor 0, which a
// waiting terminal prompt is served from first; the connector never reads the
// descriptor itself.
#pragma once

#include "connectors/plugin.hpp"
#include "plugin/registry.hpp"

namespace kavo::util {
class LineReader;
}

namespace kavo::connectors {

// Reads the process's standard input.
[[nodiscard]] plugin::PluginFactoryPtr<InboundConnector> stdin_factory();

// Reads `lines`, which must outlive every connector the factory builds.
[[nodiscard]] plugin::PluginFactoryPtr<InboundConnector> stdin_factory(util::LineReader& lines);

}  // namespace kavo::connectors
