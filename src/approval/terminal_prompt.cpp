/*
 * Writes the approval question to the terminal and turns the line typed into a yes or no. The
 * blocking and the awaited form share the banner and the answer rule, so they differ only in how
 * they wait for the line.
 */
#include "approval/terminal_prompt.hpp"

#include "util/text/unicode_trim.hpp"

namespace kavo::approval {

std::string not_recorded_line(std::string_view loss) {
  return "  kavo: " + std::string(loss) + "; your answer is not recorded\n";
}

std::string approval_banner(std::string_view description,
                            const std::optional<std::string>& explanation) {
  std::string banner = "\n--- approval required ----------------------------\n  ";
  banner += description;
  banner += '\n';
  if (explanation) {
    banner += "\n  reason: ";
    banner += *explanation;
    banner += '\n';
  }
  banner += "  approve? [y/N]: ";
  return banner;
}

bool approves(const std::optional<std::string>& line) {
  // No line is a refusal, so a closed input never grants an approval.
  if (!line) return false;
  std::string answer(util::trim_unicode(*line));
  // Only ASCII letters are folded, which is enough for the two accepted words: " YES " becomes
  // "yes", while "yep" and an empty line deny.
  for (char& c : answer) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return answer == "y" || answer == "yes";
}

bool read_terminal_approval(util::Terminal& terminal, std::string_view description,
                            const std::optional<std::string>& explanation) {
  terminal.write_banner(approval_banner(description, explanation));
  return approves(terminal.input().read_prompt_line_blocking());
}

boost::asio::awaitable<bool> prompt_terminal_approval(util::Terminal& terminal,
                                                      std::string description,
                                                      std::optional<std::string> explanation) {
  terminal.write_banner(approval_banner(description, explanation));
  co_return approves(co_await terminal.input().read_prompt_line());
}

}  // namespace kavo::approval
