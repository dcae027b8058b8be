// Debug-quoted text, as messages and representations show a text value: in
// double quotes, with `"` and `\` escaped by a backslash, tab, carriage return,
// line feed and NUL as \t \r \n \0, other control bytes as \u{hex}, and every
// other byte unchanged.
#pragma once

#include <string>
#include <string_view>

namespace kavo::util {

void append_debug_quoted(std::string& out, std::string_view text);

std::string debug_quoted(std::string_view text);

}  // namespace kavo::util
