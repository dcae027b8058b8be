// Lowering letters of UTF-8 text by their Unicode simple lower-case mapping.
#pragma once

#include <string>
#include <string_view>

namespace kavo::util {

// Each well-formed character replaced by its simple lower-case mapping (through
// the C library's UTF-8 locale; ASCII only when that locale is missing);
// ill-formed bytes are kept as they are.
[[nodiscard]] std::string unicode_lowercase(std::string_view text);

}  // namespace kavo::util
