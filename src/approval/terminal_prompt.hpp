// The approval question as the terminal shows it, and how an answer line is
// read: "y" or "yes" in any case, with white space around it, approves;
// anything else, end of input or a read error denies.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "util/terminal/terminal.hpp"

namespace kavo::approval {

// The banner up to the cursor: an empty line, the rule, the description, the
// reason block when an explanation is present (even an empty one), the question.
[[nodiscard]] std::string approval_banner(std::string_view description,
                                          const std::optional<std::string>& explanation);

// What the terminal shows when the answer just given could not be recorded:
// "  kavo: {loss}; your answer is not recorded\n".
[[nodiscard]] std::string not_recorded_line(std::string_view loss);

// True for an answer line that approves; nothing (no line) denies.
[[nodiscard]] bool approves(const std::optional<std::string>& line);

// Shows the banner and reads one line on a plain thread.
[[nodiscard]] bool read_terminal_approval(util::Terminal& terminal, std::string_view description,
                                          const std::optional<std::string>& explanation);

// The same awaited; the read itself happens on the terminal's reader thread.
boost::asio::awaitable<bool> prompt_terminal_approval(util::Terminal& terminal,
                                                      std::string description,
                                                      std::optional<std::string> explanation);

}  // namespace kavo::approval
