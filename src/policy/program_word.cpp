#include "policy/program_word.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "policy/bash_words.hpp"
#include "policy/grammar_words.hpp"

namespace kavo::policy {
namespace {

// Every builtin bash has («enable -a»). A name here that is not also in
// kPlainBuiltins needs a person: it assigns, changes tables or hooks, or runs
// text («eval», «source», «trap», «alias», «declare», «read», «set», ...).
constexpr std::array<std::string_view, 61> kBashBuiltins = {
    ".",      ":",       "[",         "alias",    "bg",       "bind",    "break",    "builtin",
    "caller", "cd",      "command",   "compgen",  "complete", "compopt", "continue", "declare",
    "dirs",   "disown",  "echo",      "enable",   "eval",     "exec",    "exit",     "export",
    "false",  "fc",      "fg",        "getopts",  "hash",     "help",    "history",  "jobs",
    "kill",   "let",     "local",     "logout",   "mapfile",  "popd",    "printf",   "pushd",
    "pwd",    "read",    "readarray", "readonly", "return",   "set",     "shift",    "shopt",
    "source", "suspend", "test",      "times",    "trap",     "true",    "type",     "typeset",
    "ulimit", "umask",   "unalias",   "unset",    "wait"};

// Builtins that print, test, or move between directories and jobs, and set
// nothing a later command runs. «printf» and «wait» only without the option
// that assigns (-v, -p), «jobs» without the one that runs a program (-x);
// «declare», «typeset», «export» and «trap» only as «-p» alone, which prints;
// «test» and «[» only with plain names after «-v» and «-R».
constexpr std::array<std::string_view, 28> kPlainBuiltins = {
    ":",     "[",       "bg",   "break",  "caller", "cd",   "continue",
    "dirs",  "disown",  "echo", "exit",   "false",  "fg",   "help",
    "kill",  "logout",  "popd", "printf", "pushd",  "pwd",  "return",
    "shift", "suspend", "test", "times",  "true",   "type", "wait"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The word with its quotes removed, when it is one word.
bool unquoted(const ReadWord& word, std::string& out) {
  auto words = bash_words(word.raw);
  if (words.size() != 1) return false;
  out = std::move(words.front());
  return true;
}

// The leading options of the command (up to «--» or the first other word)
// hold `letter`, or one of them cannot be read.
bool options_hold(const std::vector<ReadWord>& words, std::size_t program, char letter) {
  for (std::size_t k = program + 1; k < words.size(); ++k) {
    std::string text;
    if (words[k].expands || !unquoted(words[k], text)) return true;
    if (text == "--" || text.size() < 2 || text.front() != '-') return false;
    if (text.find(letter) != std::string::npos) return true;
  }
  return false;
}

// «test -v NAME» and «-R NAME» evaluate a subscript of NAME as arithmetic:
// only a plain name or digits may stand there.
bool names_are_plain(const std::vector<ReadWord>& words, std::size_t program) {
  for (std::size_t k = program + 1; k < words.size(); ++k) {
    std::string text;
    if (!unquoted(words[k], text)) return false;
    if (text != "-v" && text != "-R") continue;
    std::string name;
    if (k + 1 >= words.size() || words[k + 1].expands || !unquoted(words[k + 1], name) ||
        !grammar_reading::is_plain_name_operand(name)) {
      return false;
    }
  }
  return true;
}

// «declare -p» and the like, which only print.
bool only_prints(const std::vector<ReadWord>& words, std::size_t program) {
  return program + 2 == words.size() && words[program + 1].raw == "-p";
}

bool names_plain_program(const std::vector<ReadWord>& words, std::size_t program,
                         std::string& name) {
  const auto& word = words[program];
  if (word.expands || word.raw.find('=') != std::string_view::npos) return false;
  if (!unquoted(word, name) || name.empty()) return false;
  if (!listed(kBashBuiltins, name)) return true;
  if (name == "printf") return !options_hold(words, program, 'v');
  if (name == "wait") return !options_hold(words, program, 'p');
  if (name == "jobs") return !options_hold(words, program, 'x');
  if (name == "test" || name == "[") return names_are_plain(words, program);
  if (name == "declare" || name == "typeset" || name == "export" || name == "trap") {
    return only_prints(words, program);
  }
  return listed(kPlainBuiltins, name) || name == "command" || name == "builtin" || name == "exec";
}

}  // namespace

bool program_word_passes(const std::vector<ReadWord>& words) {
  std::size_t program = 0;
  while (program < words.size()) {
    std::string name;
    if (!names_plain_program(words, program, name)) return false;
    // «exec» replaces the session's shell with its program, or alone keeps
    // its redirections, for every later command: in any form it is more
    // than one command, which no glob judges («exec sh» makes a bash
    // session a dash one; «exec -ax cmd» names x).
    if (name == "exec") return false;
    if (name != "command" && name != "builtin") return true;
    // The word they run follows their options, however those are quoted.
    ++program;
    for (; program < words.size(); ++program) {
      std::string option;
      if (words[program].expands || !unquoted(words[program], option)) return false;
      if (!option.starts_with('-')) break;
    }
  }
  return true;
}

}  // namespace kavo::policy
