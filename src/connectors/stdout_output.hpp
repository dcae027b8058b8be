// The "stdout" output: writes one rendered text per matching event to the
// process's standard output.
#pragma once

#include "connectors/plugin.hpp"
#include "plugin/registry.hpp"

namespace kavo::connectors {

[[nodiscard]] plugin::PluginFactoryPtr<OutboundSink> make_stdout_factory();

}  // namespace kavo::connectors
