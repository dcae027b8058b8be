// Trimming of Unicode white space (the White_Space property) from UTF-8 text,
// as configuration keys and comment detection need it. Ill-formed bytes are
// never white space, so trimming stops at them.
#pragma once

#include <string_view>

namespace kavo::util {

bool is_unicode_white_space(char32_t code_point);

std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);
std::string_view trim_unicode(std::string_view text);

}  // namespace kavo::util
