// `kavo schema`: the JSON Schema of one configuration kind, or of all four.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavo::cli {

// The document of a kind named exactly "project", "agent", "pipeline" or "tool".
[[nodiscard]] std::expected<nlohmann::json, std::string> schema_command(std::string_view kind);

// The whole text to print, final line feed included: all four documents under
// their kind names with `all`, else the given kind's document. Built in full
// before anything is printed, so a failure prints nothing.
[[nodiscard]] std::expected<std::string, std::string> schema_text(
    const std::optional<std::string>& kind, bool all);

}  // namespace kavo::cli
