// The command string a nested shell runs («bash -c '…'», also rbash, sh, dash,
// zsh, ksh, under any wrapper such as «env» or «sudo»), read the way that shell
// gets it: with the outer shell's quoting removed («"…\`…\`"» is a backtick
// substitution to it, «$'…'» decoded) and after the options bash takes before
// the command string («-m -c», «-ec», «-o pipefail -c», «+O name -c», «--»).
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
  // («bash -c "$(cat x)"», «sh $opts»), or the shell reads its commands from
  // its standard input («sh», «bash -s»): what it runs cannot be read here.
  bool unreadable = false;
};

[[nodiscard]] NestedShellBodies nested_shell_bodies(const SimpleCommand& command);

}  // namespace kavo::policy
