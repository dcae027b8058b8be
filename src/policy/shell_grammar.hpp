// Which grammar the policy reads a shell's commands with, by the shell's name:
// the session's shell (the last component of `runtime.shell.shell_path`) and
// every nested shell a command starts («sh -c '…'», «rbash -c '…'»). A shell
// whose grammar has not been checked against the shell itself is read with
// none: every command it would run waits for a person.
#pragma once

#include <string_view>

namespace kavo::policy {

enum class ShellGrammar {
  Bash,    // bash's grammar, as docs/approvals.md lists it
  Shared,  // the part of it that bash and dash read alike
  None,    // not read: every command asks
};

// The grammar of the shell named `name` (no directory part, ASCII case as
// written); None for a name the policy does not know.
[[nodiscard]] ShellGrammar shell_grammar(std::string_view name);

// The grammar of the shell at `path`, by its last component.
[[nodiscard]] ShellGrammar shell_grammar_of_path(std::string_view path);

// Whether a program of that name is a shell the policy knows, so that its
// command string («-c») is read, or the command asks.
[[nodiscard]] bool is_known_shell(std::string_view name);

// Whether the shell of that name runs a script operand that names no file as
// a command line (ksh93 under each of its names): any script operand may be
// text no rule has seen.
[[nodiscard]] bool runs_script_operand_as_commands(std::string_view name);

// A builtin of bash's that dash does not have: dash runs a program of that
// name from PATH instead («pushd», «builtin», «declare», ...).
[[nodiscard]] bool is_bash_only_builtin(std::string_view name);

}  // namespace kavo::policy
