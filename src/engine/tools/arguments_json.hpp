// Reading a tool call's arguments text as one JSON value, with the reader's
// message when it is not one.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavo::engine::tools {

// The one value the text holds (blanks around it allowed); otherwise the
// reader's message with its position ("EOF while parsing a value at line 1
// column 0"). Bytes that are not UTF-8 are read as U+FFFD.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_arguments_json(
    std::string_view text);

}  // namespace kavo::engine::tools
