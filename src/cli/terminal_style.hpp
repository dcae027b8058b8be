// Colour and weight only where a person reads them. The commands write their
// styles (fixed SGR sequences) into their text; on the way out these are
// dropped unless the stream is a terminal, `NO_COLOR` is unset (or empty) and
// `TERM` is not "dumb". Text that came from outside never holds an escape
// byte by then (it is escaped when it is formatted), so every sequence dropped
// is one of ours.
#pragma once

#include <string>
#include <string_view>

namespace kavo::cli {

// Asked anew on each call: `.env` loading may set NO_COLOR after start-up.
[[nodiscard]] bool wants_styles(int fd);

// `text` without its SGR sequences (ESC "[", digits and semicolons, "m").
[[nodiscard]] std::string without_styles(std::string_view text);

// Writes `text` to standard output through the process's writer, styles kept
// only where they are wanted.
void write_styled(std::string_view text);

}  // namespace kavo::cli
