// Reading UUID text in its four accepted forms: 32 hex digits; 8-4-4-4-12 with
// hyphens; that form in braces; and "urn:uuid:" before it. Digits may be of either
// case; version and variant bits are not checked.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/id/uuid.hpp"

namespace kavo::util {

// The UUID, or the reason the text is none, such as
// "invalid length: expected length 32 for simple format, found 5".
std::expected<Uuid, std::string> parse_uuid(std::string_view text);

}  // namespace kavo::util
