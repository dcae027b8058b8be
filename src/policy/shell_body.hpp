// The command string a nested shell runs («bash -c '…'», also rbash, sh, dash,
// zsh, ksh, under any wrapper such as «env» or «sudo»), read the way that shell
// gets it: with the outer shell's quoting removed («"…\`…\`"» is a backtick
// substitution to it, «$'…'» decoded) and after the options that shell takes
// before the command string, as it spells them (bash: «-m -c», «-ec»,
// «-o pipefail -c», «+O name -c», «-rcfile FILE -c», «--»; dash its letters;
// both skip a lone «+»). «command -v bash» starts no shell.
#pragma once

#include <string>
#include <vector>

#include "policy/shell_grammar.hpp"
#include "policy/simple_command.hpp"

namespace kavo::policy {

struct NestedShellBody {
  std::string text;
  ShellGrammar grammar;  // that of the shell that runs it
};

struct NestedShellBodies {
  std::vector<NestedShellBody> bodies;  // in the order their shells stand
  // A shell's options or command string may expand into other text
  // («bash -c "$(cat x)"», «sh $opts»), or the shell that runs takes an
  // option its reading does not know («csh --command», «zsh -f», «zsh --»),
  // reads its commands from its standard input («sh», «bash -s»), from a
  // script or start-up file that is no file («sh <(…)», «sh /dev/fd/3»,
  // «bash --rcfile <(…) -i»), from a script operand it may run as a command
  // line («ksh 'rm x'»), or from a setting the wrappers pass that it reads as
  // code («env ZDOTDIR=z zsh x.zsh»): what it runs cannot be read here.
  bool unreadable = false;
};

[[nodiscard]] NestedShellBodies nested_shell_bodies(const SimpleCommand& command);

}  // namespace kavo::policy
