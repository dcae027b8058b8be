/*
 * Shows a reasoning prompt on the terminal and reads one line as the answer, either blocking or as
 * a coroutine.
 */
#include "reasoning/terminal_answer.hpp"

namespace kavo::reasoning {

std::string reasoning_banner(std::string_view prompt) {
  std::string banner = "\n--- reasoning requested -------------------------\n  ";
  banner += prompt;
  banner += "\n  answer> ";
  return banner;
}

// Keeps "no line" apart from an empty one: "yes\r\n" gives "yes", "\n" gives "", and nullopt stays
// nullopt.
std::optional<std::string> answer_of(std::optional<std::string> line) {
  if (!line) return std::nullopt;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return line;
}

std::optional<std::string> read_terminal_answer(util::Terminal& terminal, std::string_view prompt) {
  terminal.write_banner(reasoning_banner(prompt));
  return answer_of(terminal.input().read_prompt_line_blocking());
}

// Takes `prompt` by value so that the coroutine owns it; `terminal` must outlive the wait.
boost::asio::awaitable<std::optional<std::string>> prompt_terminal_answer(util::Terminal& terminal,
                                                                          std::string prompt) {
  terminal.write_banner(reasoning_banner(prompt));
  co_return answer_of(co_await terminal.input().read_prompt_line());
}

}  // namespace kavo::reasoning
