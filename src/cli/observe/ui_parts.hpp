// Pieces the panes and the popup both draw with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/observe/canvas.hpp"
#include "cli/observe/fork_popup.hpp"
#include "util/time/time.hpp"

namespace kavo::cli::observe {

// A store text on one row: controls and line breaks made harmless.
[[nodiscard]] std::string one_line(std::string_view text);
// A stream id whole when it has fewer than 25 characters, else its first 10
// and last 12 characters around "…".
[[nodiscard]] std::string short_parent(std::string_view parent);
// The colour of a describe_event tone.
[[nodiscard]] Color tone_color(std::uint8_t tone);
// The time in local time (strftime format), UTC when it cannot convert.
[[nodiscard]] std::string local_time(util::UtcTime time, const char* format);

// The popup over the whole buffer, as its phase draws it.
void draw_fork_popup(Buffer& buffer, const ForkPopup& popup);

}  // namespace kavo::cli::observe
