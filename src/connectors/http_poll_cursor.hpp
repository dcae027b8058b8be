// The pure parts of polling: which cursor a page of items leads to, how the
// cursor rides on the next request's URL, and the time limits and tick times
// that follow from the period.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/jsonpath/jsonpath.hpp"

namespace kavo::connectors {

// The cursor one item offers: the first node `from_item` selects, when it is a
// string (as it is) or a number (its JSON text; with `plus_one` an integer plus
// one, computed wide, and nothing for a fraction or exponent).
[[nodiscard]] std::optional<std::string> cursor_candidate(const nlohmann::json& item,
                                                          const util::JsonPath& from_item,
                                                          bool plus_one);

// True when `a` orders before `b`: as signed 64-bit integers when both are
// such ("+7", "-3", "42"), otherwise byte by byte.
[[nodiscard]] bool cursor_less(std::string_view a, std::string_view b);

// The greatest candidate of all items (the earliest of equal ones), or none.
[[nodiscard]] std::optional<std::string> next_cursor(std::span<const nlohmann::json* const> items,
                                                     const util::JsonPath& from_item,
                                                     bool plus_one);

// `url` with the pair param=cursor, form-urlencoded, after its existing query
// pairs and before any fragment.
[[nodiscard]] std::string url_with_cursor(std::string_view url, std::string_view param,
                                          std::string_view cursor);

struct PollLimits {
  std::chrono::milliseconds total;
  std::chrono::milliseconds connect;
};

// 2 x max(interval, 5) seconds for the whole request (saturating), at most 15 s
// of it to connect.
[[nodiscard]] PollLimits poll_limits(std::uint64_t interval_secs);

// When the tick after the one due at `due` and served at `served` comes: one
// period after the due time, or, when the tick was served late, one period
// after it was served (late ticks are never made up in a burst).
[[nodiscard]] std::chrono::steady_clock::time_point next_tick(
    std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point served,
    std::chrono::steady_clock::duration period);

// The period as a duration, saturating far beyond any real wait.
[[nodiscard]] std::chrono::steady_clock::duration poll_period(std::uint64_t interval_secs);

}  // namespace kavo::connectors
