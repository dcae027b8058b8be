// The builtins whose effect no allow glob can judge. A glob names a program
// and its words; these run text no rule saw («eval», «source», «fc»), or set
// a shell variable or change the shell's tables and hooks, which changes what
// later commands run («printf -v 'BASH_CMDS[cat]' ...», «PROMPT_COMMAND»,
// «alias», «hash -p», «trap»), or define a function that stands in for a
// program. And the words bash evaluates as arithmetic: a name's subscript,
// and the operands of «[[ ... -eq ... ]]», where «$(...)» runs even between
// single quotes.
#pragma once

#include <string>
#include <vector>

#include "policy/simple_command.hpp"

namespace kavo::policy {

// True when the command needs a person whatever the allow globs say: it runs
// text no rule saw, sets shell variables or changes the shell's tables and
// hooks (forms that only print, «declare -p», «export -p», «trap -p»,
// «printf» without «-v», are set aside), defines a function, or bash may run
// another program than the one its words name.
[[nodiscard]] bool changes_the_shell(const SimpleCommand& command);

// The texts bash evaluates as arithmetic for the command, each to be judged as
// the inside of «$[ ... ]»: the subscripts of the names it assigns or tests
// («a[i]=1», «test -v 'a[i]'»), the operands of «[[ x -eq y ]]», and every
// word of a builtin that changes the shell (so that what it hides meets the
// deny rules).
[[nodiscard]] std::vector<std::string> arithmetic_texts(const SimpleCommand& command);

}  // namespace kavo::policy
