// Standard HTTP reason phrases and the "404 Not Found" form of a status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::util {

// The standard reason phrase of a status code, or nothing for a code without one.
[[nodiscard]] std::optional<std::string_view> http_reason_phrase(std::uint16_t status);

// The code, a blank and its phrase ("404 Not Found"); "<unknown status code>"
// stands in for a missing phrase.
[[nodiscard]] std::string http_status_text(std::uint16_t status);

}  // namespace kavo::util
