// The command string a nested shell runs («bash -c '…'», also sh, zsh, dash,
// ksh, under any wrapper such as «env» or «sudo»), read the way that shell
// gets it: with the outer shell's quoting removed («"…\`…\`"» is a backtick
// substitution to it, «$'…'» decoded) and after the options bash takes before
// the command string («-m -c», «-ec», «-o pipefail -c», «+O name -c», «--»).
#pragma once

#include <string>
#include <vector>

#include "policy/simple_command.hpp"

namespace kavo::policy {

struct NestedShellBodies {
  std::vector<std::string> bodies;  // in the order their shells stand
  // A shell's options or command string may expand into other text
  // («bash -c "$(cat x)"», «sh $opts»): what it runs cannot be read here.
  bool unreadable = false;
};

[[nodiscard]] NestedShellBodies nested_shell_bodies(const SimpleCommand& command);

}  // namespace kavo::policy
