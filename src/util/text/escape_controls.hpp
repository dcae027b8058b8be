// Text recorded from outside (webhook bodies, tool results, model output) is
// shown on terminals; a control sequence in it must not reach the terminal as
// one. Every human-readable listing passes such text through one escaper.
#pragma once

#include <string>
#include <string_view>

namespace kavo::util {

enum class Newline {
  Keep,    // LF and a CR directly before an LF stay: the text is split into lines later
  Replace  // LF and CR become U+FFFD too: the text must stay on one line
};

// Returns the text with each C0 control (TAB excepted, line breaks as `newline`
// says), DEL and each C1 control (U+0080 to U+009F) written as U+FFFD; an
// ill-formed UTF-8 sequence becomes U+FFFD as well.
[[nodiscard]] std::string escape_controls(std::string_view text, Newline newline);

// Appends the escaped form of `text` to `out`.
void append_escaped_controls(std::string& out, std::string_view text, Newline newline);

}  // namespace kavo::util
