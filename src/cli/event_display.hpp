// How one recorded event is shown to a person: a short label, an icon, a
// one-line summary, a full detail text, a colour class and a nesting level.
// The event listing, the run-observability tools and the terminal browser all
// show events through this one function, so identical events read identically.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "events/event.hpp"

namespace kavo::cli {

struct EventDisplay {
  std::string label;
  std::string summary;     // one line, may be empty; long payload texts are cut
  std::string detail;      // lines joined by LF; payload texts in full
  std::string_view icon;   // one glyph, constant text
  std::uint8_t tone = 0;   // 0 neutral, 1 success, 2 failure, 3 attention, 4 information,
                           // 5 action, 6 muted
  std::uint8_t depth = 0;  // 0 to 2, by kind alone
};

// Whether payload texts enter the display as recorded (machine readers, which
// escape them in their own format) or with their control characters made
// harmless for a terminal first, so that cuts are measured on what is shown.
enum class PayloadTexts { AsRecorded, TerminalSafe };

// Never fails; reads nothing but the event.
[[nodiscard]] EventDisplay describe_event(const events::Event& event,
                                          PayloadTexts texts = PayloadTexts::AsRecorded);

// The ANSI colour of a tone: empty for 0, dim for 6 and anything above.
[[nodiscard]] std::string_view tone_colour(std::uint8_t tone);

}  // namespace kavo::cli
