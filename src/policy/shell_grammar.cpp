#include "policy/shell_grammar.hpp"

#include <array>

#include "policy/last_component.hpp"

namespace kavo::policy {
namespace {

struct KnownShell {
  std::string_view name;
  ShellGrammar grammar;
  // A script operand that names no file is run as a command line, with the
  // other operands as its arguments (ksh93 looks it up as a builtin or
  // function: «ksh 'rm x; ls'», «ksh eval …», «ksh93 exec rm x»).
  bool runs_operand_as_commands = false;
};

// Debian's «sh» is dash. The other shells are known, so a command string
// given to one of them is not taken for a plain program's arguments, but not
// read: they differ from both bash and dash in ways no check here has covered.
// So do the applets of busybox, whose «sh» is not dash. Each installed name
// was run with a script operand that is no file («'echo hi; echo two'»):
// only ksh93's names ran it. Every name Debian's
// shell packages install a shell under is here: restricted forms, versioned
// and static builds, and each package's own name for its shell.
constexpr std::array<KnownShell, 35> kKnownShells = {{
    {"bash", ShellGrammar::Bash},        {"rbash", ShellGrammar::Bash},
    {"sh", ShellGrammar::Shared},        {"dash", ShellGrammar::Shared},
    {"bash-static", ShellGrammar::None}, {"zsh", ShellGrammar::None},
    {"rzsh", ShellGrammar::None},        {"zsh5", ShellGrammar::None},
    {"zsh-static", ShellGrammar::None},  {"zsh5-static", ShellGrammar::None},
    {"ksh", ShellGrammar::None, true},   {"rksh", ShellGrammar::None, true},
    {"ksh93", ShellGrammar::None, true}, {"rksh93", ShellGrammar::None, true},
    {"mksh", ShellGrammar::None},        {"mksh-static", ShellGrammar::None},
    {"rmksh", ShellGrammar::None},       {"lksh", ShellGrammar::None},
    {"rlksh", ShellGrammar::None},       {"pdksh", ShellGrammar::None},
    {"oksh", ShellGrammar::None},        {"ash", ShellGrammar::None},
    {"hush", ShellGrammar::None},        {"posh", ShellGrammar::None},
    {"yash", ShellGrammar::None},        {"fish", ShellGrammar::None},
    {"csh", ShellGrammar::None},         {"bsd-csh", ShellGrammar::None},
    {"tcsh", ShellGrammar::None},        {"rc", ShellGrammar::None},
    {"rc.byron", ShellGrammar::None},    {"es", ShellGrammar::None},
    {"sash", ShellGrammar::None},        {"elvish", ShellGrammar::None},
    {"xonsh", ShellGrammar::None},
}};

const KnownShell* find_shell(std::string_view name) {
  for (const auto& shell : kKnownShells) {
    if (shell.name == name) return &shell;
  }
  return nullptr;
}

// Bash's builtins («enable -a») less those of dash («command -V NAME»).
constexpr std::array<std::string_view, 23> kBashOnlyBuiltins = {
    "bind",   "builtin", "caller",    "compgen", "complete", "compopt", "declare", "dirs",
    "disown", "enable",  "fc",        "help",    "history",  "let",     "logout",  "mapfile",
    "popd",   "pushd",   "readarray", "shopt",   "source",   "suspend", "typeset"};

}  // namespace

ShellGrammar shell_grammar(std::string_view name) {
  const auto* shell = find_shell(name);
  return shell ? shell->grammar : ShellGrammar::None;
}

ShellGrammar shell_grammar_of_path(std::string_view path) {
  return shell_grammar(last_component(path));
}

bool is_known_shell(std::string_view name) {
  return find_shell(name) != nullptr;
}

bool runs_script_operand_as_commands(std::string_view name) {
  const auto* shell = find_shell(name);
  return shell != nullptr && shell->runs_operand_as_commands;
}

bool is_bash_only_builtin(std::string_view name) {
  for (const auto builtin : kBashOnlyBuiltins) {
    if (builtin == name) return true;
  }
  return false;
}

}  // namespace kavo::policy
