// A segment read as the simple command bash runs for it, for the rules that
// depend on which program runs and on what its words mean to bash: the words
// with their quotes removed, redirections and their targets left out, and the
// keywords, assignments, «builtin» and «command» before the program skipped.
// Whether a word stands where bash reads reserved words is decided here, as
// the words are read: at the start of the command or right after another
// reserved word, never after a redirection or an assignment
// («2>/dev/null time -- rm x» runs the program time).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavo::policy {

struct CommandWord {
  std::string text;  // quotes and escapes removed; expansions as written
  std::string raw;   // as written
  // Bash may make other words of it, or another text: it holds an expansion
  // («$», a backtick) outside single quotes, or an unquoted glob («*», «?»,
  // «[») or brace («{») character.
  bool unsure = false;
  // Bash reads it as a reserved word («!», «time», «{», «then», ...) or as
  // an option of the «time» keyword («-p», «--»): it stands in command
  // position, unquoted, before any redirection or other word.
  bool reserved = false;
};

struct SimpleCommand {
  // From the program on; empty when the segment runs no program.
  std::vector<CommandWord> words;
  // Names bash assigns to on the way, as written: those of the leading
  // assignments («a[i]=1») and of «{fd}>» redirections.
  std::vector<std::string> assigned_names;
  // «NAME ()» or «function NAME»: the segment defines a function.
  bool defines_function = false;
  // «command -v» or «command -V» before the program: it is described, not run.
  bool only_describes = false;
  // The reserved words skipped before the program («!», «time», «if»,
  // «coproc», ..., and the «-p» and «--» of «time»), as written.
  std::vector<std::string> leading_keywords;
};

[[nodiscard]] SimpleCommand read_simple_command(std::string_view segment);

// Reads past the «command» and «builtin» words standing at `words[first]`
// and their options, one after the other: the index of the word they run.
// Sets `only_describes` when a «command» there is given «-v» or «-V».
[[nodiscard]] std::size_t skip_command_words(const std::vector<CommandWord>& words,
                                             std::size_t first, bool& only_describes);

// The command name a word runs: its last path component, ASCII letters lowered.
[[nodiscard]] std::string command_name(const CommandWord& word);

// «NAME» with ASCII letters, digits and underscores, not starting with a digit.
[[nodiscard]] bool is_shell_name(std::string_view text);

}  // namespace kavo::policy
