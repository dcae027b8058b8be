// Whole numbers read from the process environment: the seams through which
// tests shorten the system's fixed waits.
#pragma once

#include <cstdint>
#include <optional>

namespace kavo::util {

// The number the variable `name` holds when it is set to a whole number of
// at least 1 (decimal digits alone); none otherwise.
[[nodiscard]] std::optional<std::int64_t> positive_number_from_environment(const char* name);

}  // namespace kavo::util
