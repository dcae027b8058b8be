// The JSON Schema document of each configuration kind, each made by a fresh
// generator so that no two documents share definitions.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavo::config {

// The kinds in the order every listing of them uses.
inline constexpr std::string_view kSchemaKinds[] = {"project", "agent", "pipeline", "tool"};

// The document of a kind named exactly as above; nothing for any other text.
[[nodiscard]] std::optional<nlohmann::json> schema_document(std::string_view kind);

}  // namespace kavo::config
