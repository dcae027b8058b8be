// Lenient reading of RFC 3339 date-times with an offset, converted to UTC.
//
// Accepted beyond the strict form: years of 1 to 4 digits, or any number of digits
// after an explicit sign; one- or two-digit month, day, hour, minute and second;
// "T", "t" or a space between date and time; blanks before each number, each
// separator and the offset; any number of fraction digits (the first nine count,
// the rest are dropped, never rounded); offsets "Z", "z", "UTC" in any case, or a
// sign (including U+2212) with two-digit hours and minutes separated by any run of
// colons and blanks. Years from -262143 to 262143 are representable.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/time/time.hpp"

namespace kavo::util {

inline constexpr std::int64_t kMinReadableYear = -262143;
inline constexpr std::int64_t kMaxReadableYear = 262143;

// The instant, or one of the reasons "input is out of range", "no possible date and
// time matching input", "input is not enough for unique date and time", "input
// contains invalid characters", "premature end of input", "trailing input".
std::expected<UtcTime, std::string> parse_rfc3339_lenient(std::string_view text);

}  // namespace kavo::util
