// Parsing a JSONPath text into its query, with the function type checks.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/jsonpath/ast.hpp"

namespace kavo::util::jsonpath {

[[nodiscard]] std::expected<Query, std::string> parse_query(std::string_view text);

// The RE2 form of an I-Regexp: `.` outside a character class matches any
// character but a line feed or a carriage return, as I-Regexp has it.
std::string iregexp_to_re2(std::string_view pattern);

// The compiled pattern, or null when it does not compile.
std::shared_ptr<const re2::RE2> compile_pattern(std::string_view pattern);

}  // namespace kavo::util::jsonpath
