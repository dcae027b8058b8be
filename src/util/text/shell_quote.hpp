// Quoting a value as one POSIX shell word, so that a shell reads it back as the
// exact bytes given, whatever they hold.
#pragma once

#include <string>
#include <string_view>

namespace kavo::util {

// The value inside single quotes, each single quote written as '\'' (close,
// escaped quote, reopen). The empty value gives ''.
[[nodiscard]] std::string shell_single_quote(std::string_view value);

// Appends shell_single_quote(value) to `out`.
void append_shell_single_quoted(std::string& out, std::string_view value);

}  // namespace kavo::util
