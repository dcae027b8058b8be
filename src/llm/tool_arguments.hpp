// Reading a tool call's arguments text as a JSON value.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace kavo::llm {

// The one JSON value the text holds (white space around it allowed), or nothing
// when it is not valid JSON, holds more than one value, or nests deeper than the
// JSON layer's limit. Invalid UTF-8 is read as U+FFFD.
[[nodiscard]] std::optional<nlohmann::json> parse_tool_arguments(std::string_view text);

}  // namespace kavo::llm
