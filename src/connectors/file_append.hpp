// The "file_append" output: appends one rendered text per matching event to a
// file and records each append as OutboundDispatched or OutboundFailed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "connectors/plugin.hpp"
#include "plugin/registry.hpp"

namespace kavo::connectors {

[[nodiscard]] plugin::PluginFactoryPtr<OutboundSink> make_file_append_factory();

// Opens `path` for appending (creating it with 0666 before the umask), writes
// all of `text` and closes it. The error is the outcome's reason: "open {}: {}",
// "write: {}" or "write: failed to write whole buffer".
[[nodiscard]] std::expected<void, std::string> append_to_file(const std::string& path,
                                                              std::string_view text);

}  // namespace kavo::connectors
