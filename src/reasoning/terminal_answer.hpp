// The reasoning question as the terminal shows it, and how the answer line is
// taken: every CR and LF at its end removed, everything else kept (an empty
// line is an empty answer); no line at all is no answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "util/terminal/terminal.hpp"

namespace kavo::reasoning {

[[nodiscard]] std::string reasoning_banner(std::string_view prompt);

[[nodiscard]] std::optional<std::string> answer_of(std::optional<std::string> line);

// Shows the banner and reads one line on a plain thread.
[[nodiscard]] std::optional<std::string> read_terminal_answer(util::Terminal& terminal,
                                                              std::string_view prompt);

// The same awaited; the read itself happens on the terminal's reader thread.
boost::asio::awaitable<std::optional<std::string>> prompt_terminal_answer(util::Terminal& terminal,
                                                                          std::string prompt);

}  // namespace kavo::reasoning
