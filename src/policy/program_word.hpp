// The first word of a simple command, judged before the globs see it. A glob
// names a program and its words; that only holds when the word bash runs is
// the word written there, and when the program does no more to the shell than
// a program would: a builtin that sets variables, changes the shell's tables
// or runs text of its own is beyond what a glob can judge.
#pragma once

#include <string_view>
#include <vector>

namespace kavo::policy {

// One word of a simple command as the reader saw it.
struct ReadWord {
  std::string_view raw;  // as written
  // Bash may make another text of it: a substitution or parameter outside
  // single quotes, or an unquoted glob («*», «?», «[…]») or brace.
  bool expands = false;
};

// True when the command whose words are `words` (redirections left out) may
// pass on to the globs: its program word is a plain name (no «=», nothing
// bash expands), and when that name is a bash builtin, it is one that only
// prints, tests or moves around (after «command» and «builtin», the word they
// run is judged the same way). «exec» never passes: it changes the shell that
// reads every later command.
[[nodiscard]] bool program_word_passes(const std::vector<ReadWord>& words);

}  // namespace kavo::policy
