/*
 * Pins the exact bytes the approval and reasoning prompts write and how they read the typed line.
 * Each case gets a fresh PipeTerminal whose input is supplied before the prompt function is
 * called, since the call returns the finished answer and leaves no moment to type. Approval comes
 * back as a bool, and reasoning as an optional string that is empty of value when the input closed
 * without a byte.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "approval/terminal_prompt.hpp"
#include "reasoning/terminal_answer.hpp"
#include "terminal/pipe_terminal.hpp"

namespace kavo::approval {
namespace {

using testing::PipeTerminal;

TEST(TerminalApproval, OnlyYOrYesApproves) {
  struct Case {
    const char* typed;  // nullptr: standard input closed without a byte
    bool approved;
  };
  // Letter case and surrounding blanks are ignored, but the whole line must be the word: "yep" and
  // "y es" are refusals. A last line without a line end still counts, as "\tyes" shows, while an
  // empty line or closed input declines.
  const Case cases[] = {
      {"y\n", true},     {"Y\n", true},   {"yes\n", true},   {"YES\n", true},  {" Yes \n", true},
      {"yes\r\n", true}, {"\tyes", true}, {"n\n", false},    {"no\n", false},  {"yep\n", false},
      {"ok\n", false},   {"\n", false},   {"y es\n", false}, {nullptr, false},
  };
  for (const auto& c : cases) {
    PipeTerminal term;
    if (c.typed) term.type(c.typed);
    term.close_input();
    EXPECT_EQ(read_terminal_approval(term.terminal(), "rm -rf build", std::nullopt), c.approved)
        << (c.typed ? c.typed : "<eof>");
  }
}

TEST(TerminalApproval, BannerBytes) {
  struct Case {
    std::optional<std::string> explanation;
    std::string screen;
  };
  const std::string head =
      "\n--- approval required ----------------------------\n  Shell command requires approval: "
      "ls\n";
  // No explanation leaves the reason block out, whereas an empty one still prints it with nothing
  // after "reason: ".
  const Case cases[] = {
      {std::nullopt, head + "  approve? [y/N]: "},
      {std::string(), head + "\n  reason: \n  approve? [y/N]: "},
      {std::string("tool 'x' is marked requires_approval: true"),
       head + "\n  reason: tool 'x' is marked requires_approval: true\n  approve? [y/N]: "},
  };
  for (const auto& c : cases) {
    PipeTerminal term;
    term.type("n\n");
    EXPECT_FALSE(read_terminal_approval(term.terminal(), "Shell command requires approval: ls",
                                        c.explanation));
    EXPECT_EQ(term.screen(), c.screen);
  }
}

// A command holding terminal controls is shown with them replaced; line breaks
// and tabs stay.
TEST(TerminalApproval, ControlCharactersInTheBannerAreEscaped) {
  PipeTerminal term;
  term.type("y\n");
  EXPECT_TRUE(
      read_terminal_approval(term.terminal(), "echo \x1b[2J\tdone\x7f", std::string("a\nb\x9b")));
  // Escape, delete and the lone byte 0x9b each become U+FFFD, which is EF BF BD in UTF-8. The
  // "[2J" after the escape stays as plain text, and so do the tab in the command and the line
  // break in the reason.
  EXPECT_EQ(term.screen(),
            "\n--- approval required ----------------------------\n  echo \xEF\xBF\xBD[2J\tdone"
            "\xEF\xBF\xBD\n\n  reason: a\nb\xEF\xBF\xBD\n  approve? [y/N]: ");
}

TEST(TerminalReasoning, AnswerLinesKeepBlanksAndLoseLineEnds) {
  struct Case {
    const char* typed;
    std::optional<std::string> answer;
  };
  // A bare line end is an empty answer, distinct from nullopt for closed input. Carriage returns
  // at the end all go, so "last\r\r\n" gives "last", but a tab before them is kept.
  const Case cases[] = {
      {"\n", std::string()},
      {"  two words \t\r\n", std::string("  two words \t")},
      {"last\r\r\n", std::string("last")},
      {"no line end", std::string("no line end")},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    PipeTerminal term;
    if (c.typed) term.type(c.typed);
    term.close_input();
    EXPECT_EQ(reasoning::read_terminal_answer(term.terminal(), "Which branch?"), c.answer)
        << (c.typed ? c.typed : "<eof>");
    EXPECT_EQ(term.screen(),
              "\n--- reasoning requested -------------------------\n  Which branch?\n  answer> ");
  }
}

}  // namespace
}  // namespace kavo::approval
