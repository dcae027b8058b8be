#include "runtime/shell_frame.hpp"

#include <string_view>
#include <utility>

#include "util/text/shell_quote.hpp"

namespace kavo::runtime {
namespace {

constexpr const char* kStartedMarker = "__KAVO_RUN_";
// Set while a command's group runs, emptied by its markers: the follow-up
// written once the group started prints the markers only when they did not
// run.
constexpr const char* kRunningFlag = "__kavo_running";

std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Sets the prompt hooks a start-up file or a command left aside, in place of
// those set aside before. The shell would run them before reading each line,
// so several times per command, printing into the next command's output. A
// hook that cannot be set aside (read-only) stays, and the session's next
// check says so; nothing here fails under `set -e`.
std::string hooks_aside(ShellKind kind) {
  switch (kind) {
    case ShellKind::Bash:
      return "[ -z \"${PROMPT_COMMAND+x}\" ] || { printf -v __kavo_prompt_hooks '%s\\n' "
             "\"${PROMPT_COMMAND[@]}\"; unset PROMPT_COMMAND 2>/dev/null || :; }";
    case ShellKind::Zsh:
      // zsh abandons the line at an unset of a read-only name.
      return "if (( ${+functions[precmd]} )); then functions[__kavo_precmd]=$functions[precmd]; "
             "unfunction precmd; fi; if (( ${+precmd_functions} )) && "
             "[[ ${(t)precmd_functions} != *readonly* ]]; then "
             "__kavo_precmd_functions=(\"${precmd_functions[@]}\"); unset precmd_functions; fi";
    case ShellKind::Posix:
      break;
  }
  return {};
}

// Runs the hooks set aside once, as a terminal does before its next prompt:
// what they set up (a directory's environment, the history file) is there for
// the next command. What they print is the prompt's, in no command's output,
// and they read nothing of the session. A hook that fails, under a `set -e`
// a command left on, ends nothing: the session is not the hook's to end.
std::string run_hooks(ShellKind kind) {
  switch (kind) {
    case ShellKind::Bash:
      return "[ -z \"${__kavo_prompt_hooks-}\" ] || { eval \"$__kavo_prompt_hooks\"; } "
             ">/dev/null 2>&1 </dev/null || :";
    case ShellKind::Zsh:
      return "() { local f; for f in __kavo_precmd ${__kavo_precmd_functions[@]-}; do "
             "(( ! ${+functions[$f]} )) || \"$f\"; done } >/dev/null 2>&1 </dev/null || :";
    case ShellKind::Posix:
      break;
  }
  return {};
}

// Empties the prompts, which the shell prints on its standard error before
// each line it reads (zsh also a mark and a carriage return when a line did
// not end), and sets the hooks aside.
std::string silence(ShellKind kind) {
  switch (kind) {
    case ShellKind::Bash:
      return "PS1= PS2= PS0=; " + hooks_aside(kind);
    case ShellKind::Zsh:
      return "PS1= PS2= RPS1= RPS2=; setopt no_prompt_sp no_prompt_cr; " + hooks_aside(kind);
    case ShellKind::Posix:
      break;
  }
  return "PS1= PS2=";
}

// Keeps every line of the session out of the user's history, from the first
// one on: a line the shell has read before this runs is recorded already.
// bash starts with no history, but should a start-up file have turned it on,
// it recorded this very line (unless its settings skip lines that begin with
// a space, as the frame's do); it is taken out again, so that no hook's
// `history -a` or `-w` writes it, and with recording off nothing is written
// when the shell exits. zsh, started ignoring lines that begin with a space
// and function definitions, records none of the frame's: this line begins
// with both, an empty anonymous function first, so that a start-up file must
// turn off both options for zsh to record it. Ignoring spaced lines is turned
// on again, and nothing is written at all, by a hook or at exit.
std::string history_off(ShellKind kind) {
  switch (kind) {
    case ShellKind::Bash:
      return "if [[ -o history ]]; then set +o history; case $(history 1) in "
             "*kavo-history-off*) history -d -1 2>/dev/null || :;; esac; fi; ";
    case ShellKind::Zsh:
      return "() { :; }; setopt hist_ignore_space; unsetopt share_history inc_append_history "
             "inc_append_history_time 2>/dev/null || :; [[ ${(t)SAVEHIST-} == *readonly* ]] || "
             "SAVEHIST=0; ";
    case ShellKind::Posix:
      break;
  }
  return {};
}

// An interactive shell may rewrite a line before parsing it: bash expands «!»
// from its history, and its line editor acts on control characters (a tab
// completes, Ctrl+U erases what came before). What ran would not be what the
// policy judged. Both are turned off on a line of their own, before the
// command's lines are read, and again for every command, whatever a start-up
// file or an earlier command did. The prompt hooks are set aside there too:
// the shell runs them before it reads each line of a frame. Every line that
// starts something the shell may record begins with a space (see
// history_off).
std::string frame_start(ShellKind kind) {
  std::string start = " " + history_off(kind);
  start += "set +o emacs +o vi 2>/dev/null; case $- in *H*) set +H;; esac";
  // A POSIX shell has no hooks, and its prompts were emptied after the
  // command before: a line that cannot fail is all it reads here.
  if (kind != ShellKind::Posix) start += "; " + hooks_aside(kind);
  return start + "\n";
}

// The variables the frame must be able to set: the prompts it empties, and
// the name of the hooks it sets aside, by shell.
struct FrameVariables {
  std::vector<std::string_view> prompts;
  std::string_view hooks;
};

FrameVariables frame_variables(ShellKind kind) {
  switch (kind) {
    case ShellKind::Bash:
      return {{"PS1", "PS2", "PS0"}, "PROMPT_COMMAND"};
    case ShellKind::Zsh:
      return {{"PS1", "PS2", "RPS1", "RPS2"}, "precmd_functions"};
    case ShellKind::Posix:
      break;
  }
  return {{"PS1", "PS2"}, {}};
}

// A condition, true when `name` cannot be set, that sets nothing the frame
// does not set anyway and fails under no `set -e`: zsh tells a read-only
// name by its type; elsewhere a read-only assignment is tried where its error
// abandons nothing. bash's hooks are unset already when they can be (by
// frame_start), so set hooks are read-only ones.
std::string read_only_test(ShellKind kind, std::string_view name, bool is_hooks) {
  const std::string n(name);
  if (kind == ShellKind::Zsh) return "[[ ${(t)" + n + "-} == *readonly* ]]";
  if (is_hooks) return "[ -n \"${" + n + "+x}\" ]";
  return "! command eval '" + n + "=' 2>/dev/null";
}

// A condition, true when any variable the frame sets is read-only, and the
// commands that print the names of those that are, each after a space.
std::pair<std::string, std::string> read_only_checks(ShellKind kind) {
  const FrameVariables variables = frame_variables(kind);
  std::string any;
  std::string names;
  const auto add = [&](std::string_view name, bool is_hooks) {
    const std::string test = read_only_test(kind, name, is_hooks);
    any += (any.empty() ? "" : " || ") + test;
    names += test + " && printf ' %s' " + std::string(name) + "; ";
  };
  for (auto name : variables.prompts) add(name, false);
  if (!variables.hooks.empty()) add(variables.hooks, true);
  return {any, names};
}

// The commands that print the sentinels of `stem`, the first with the status
// of what ran before them.
std::string sentinel_commands(const std::string& stem) {
  return "printf '\\n" + stem + "__%d\\n' \"$?\"; printf '\\n" + stem + "__\\n' >&2";
}

// What the shell prints of its prompts around a line it reads, empty when
// it prints none: bash also PS0, once it has read the line; dash prints a
// prompt of its own when PS1 is unset.
std::string printed_prompts(ShellKind kind) {
  switch (kind) {
    case ShellKind::Bash:
      return "${PS1-}${PS0-}";
    case ShellKind::Zsh:
      return "${PS1-}";
    case ShellKind::Posix:
      break;
  }
  return "${PS1-unset}";
}

// Where an interactive shell's markers are printed from: the end of the
// command's group, or a follow-up the shell read after it dropped the group.
enum class MarkersAfter { Group, Prompt };

// The same for an interactive shell: the prompts are emptied before the
// stderr sentinel, so that nothing the shell prints for its next line comes
// after the sentinels, then the hooks run. Markers printed after the shell
// dropped the command's group follow the prompt it printed then, which is
// the command's own should it have set one: the stderr sentinel goes on the
// prompt's line, which is dropped with it. Without a prompt that line is the
// command's last, which a shell dropping the group without a message leaves
// without its end: the sentinel goes on a line of its own.
std::string interactive_markers(const std::string& stem, ShellKind kind, MarkersAfter after) {
  const bool after_prompt = after == MarkersAfter::Prompt;
  std::string markers = "printf '\\n" + stem + "__%d\\n' \"$?\"; " + kRunningFlag + "=; ";
  if (after_prompt)
    markers += "case " + printed_prompts(kind) + " in '') printf '\\n' >&2;; esac; ";
  markers += silence(kind) + "; printf '" + (after_prompt ? "" : "\\n") + stem + "__\\n' >&2";
  if (kind != ShellKind::Posix) {
    // A hook may set the prompt (a prompt theme does): emptied again.
    markers += "; " + run_hooks(kind) + "; " + silence(kind);
  }
  return markers;
}

// The command as the session's shell runs it: on lines of its own, so that a
// trailing comment or a here-document ends where the command ends, and reading
// nothing of the session. The shell's own input is where every later command
// of the session arrives: a command that read it would take them, run them as
// it parses them, and leave the session waiting for markers it swallowed.
std::string command_block(const std::string& command) {
  return "{\n" + command + "\n} </dev/null\n";
}

// The command and its markers as one group, read whole before any of it runs.
// An error of the shell's own (`shift x`, a redirection that fails, an unset
// name under `set -u`) abandons the group, and dash drops what it had read
// past it. So the group first prints started_line(): the shell has read it
// whole, and what is written to it from then on waits in its input until the
// group ends or is dropped. The follow-up written then (group_follow_up())
// prints the markers if the group's own did not run. No prompt can tell
// instead: the command may set it.
std::string interactive_block(const std::string& command, const std::string& stem, ShellKind kind) {
  std::string block = " { ";
  block += kRunningFlag;
  block += "=1; printf '";
  block += kStartedMarker;
  block += "%s__\\n' \"$$\" >&2\n";
  block += command_block(command);
  block += interactive_markers(stem, kind, MarkersAfter::Group);
  block += "\n} </dev/null\n";
  return block;
}

}  // namespace

ShellKind shell_kind(const std::string& shell_path) {
  const std::string name = last_component(shell_path);
  if (name == "bash" || name == "rbash") return ShellKind::Bash;
  if (name == "zsh") return ShellKind::Zsh;
  return ShellKind::Posix;
}

std::string shell_frame(const std::string& command, const std::string& stem) {
  // The markers on a line of their own: an expansion error abandons the rest
  // of the line it stops, so markers after the group's «}» would never print.
  // bash may leave this line unread while the command runs; the command
  // cannot reach it (its input is /dev/null, and the shell's own input is a
  // socket, which no path opens again).
  return command_block(command) + sentinel_commands(stem) + "\n";
}

std::string interactive_frame(const std::string& command, const std::string& stem, ShellKind kind) {
  return frame_start(kind) + interactive_block(command, stem, kind);
}

std::string parse_check_frame(const std::string& command, const std::string& check_stem,
                              const std::string& stem, const std::string& shell_path) {
  // An interactive shell that cannot parse a line drops it and reads on: the
  // lines of a here-document it never registered would run as commands, and
  // the command that ran would not be the one the policy judged. So a copy
  // of the session's shell first reads the command as the frame will hold
  // it, without running it, with the session's own shell options (start-up
  // files may turn on extglob, which changes what parses). The command
  // reaches it as a quoted here-document's body, which the session's shell
  // reads as text.
  //
  // First, though, the shell says whether the frame can do its work at all:
  // a prompt it cannot empty, or hooks it cannot set aside, would abandon the
  // command's markers and leave the session waiting for them. It then prints
  // read_only_line() and those names, and the command is not checked.
  const ShellKind kind = shell_kind(shell_path);
  const std::string shell = util::shell_single_quote(shell_path);
  const auto [any_read_only, list_read_only] = read_only_checks(kind);
  std::string frame = frame_start(kind);
  frame += " printf '\\n%s\\n' " + check_begin_line(check_stem) + "; ";
  frame += "if " + any_read_only + "; then printf %s " + read_only_line(check_stem) + "; ";
  frame += list_read_only + "printf '\\n" + check_stem + "__%d\\n' 0; else ";
  frame += "( export BASHOPTS; case :${SHELLOPTS-}: in *:posix:*) exec ";
  frame += shell;
  frame += " -n -o posix;; esac; exec ";
  frame += shell;
  frame += " -n ) 2>&1 <<'";
  frame += check_stem;
  // The copy's status, which under `set -e` must end nothing.
  frame += "__COMMAND' && printf '\\n" + check_stem + "__%d\\n' 0 || printf '\\n" + check_stem +
           "__%d\\n' \"$?\"; ";
  // The first prompts are a start-up file's: emptied before the command's own lines.
  frame += silence(kind) + "; fi; printf '\\n" + check_stem + "__\\n' >&2\n";
  frame += interactive_block(command, stem, kind);
  frame += check_stem;
  frame += "__COMMAND\n";
  return frame;
}

std::string check_begin_line(const std::string& check_stem) {
  // Not a sentinel line: the stem is followed by one underscore only.
  return check_stem + "_CHECK";
}

std::string read_only_line(const std::string& check_stem) {
  // Not a sentinel line either: one underscore.
  return check_stem + "_READONLY";
}

std::vector<std::string> read_only_names(const std::string& check_output,
                                         const std::string& check_stem) {
  const std::string line = read_only_line(check_stem);
  const auto at = check_output.find(line);
  if (at == std::string::npos) return {};
  const auto from = at + line.size();
  const auto end = check_output.find('\n', from);
  std::vector<std::string> names;
  std::string_view rest(check_output.data() + from,
                        (end == std::string::npos ? check_output.size() : end) - from);
  while (!rest.empty()) {
    const auto word = rest.find_first_not_of(' ');
    if (word == std::string_view::npos) break;
    rest.remove_prefix(word);
    const auto space = rest.find(' ');
    names.emplace_back(rest.substr(0, space));
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space);
  }
  return names;
}

std::string group_follow_up(const std::string& stem, ShellKind kind) {
  // `case` leaves the status the dropped group left for the markers to print.
  return std::string(" case ${") + kRunningFlag + "-} in ?*) " +
         interactive_markers(stem, kind, MarkersAfter::Prompt) + ";; esac\n";
}

std::string started_line(pid_t pid) {
  return kStartedMarker + std::to_string(pid) + "__";
}

}  // namespace kavo::runtime
