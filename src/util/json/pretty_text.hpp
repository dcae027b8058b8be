// Indented JSON text of a JSON value, for documents people read (the configuration
// schemas): two spaces per level, one member or element per line, `": "` after a
// name, `[]` and `{}` for empty containers, members in the value's own ascending
// byte order, floating-point numbers that keep a fraction (`0.0`), strings as raw
// UTF-8 with only the characters JSON requires escaped.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kavo::util {

// The values come from builders or readers that bound their nesting, so the walk
// is recursive. No line feed follows the closing bracket.
[[nodiscard]] std::string json_value_pretty_text(const nlohmann::json& value);

}  // namespace kavo::util
