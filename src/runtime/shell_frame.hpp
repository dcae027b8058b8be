// The texts written to a session's shell for one command: the command in a
// frame that prints the sentinel lines after it, and, for an interactive
// shell, what keeps the shell's prompts and prompt hooks out of every
// command's output.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace kavo::runtime {

// The prompt machinery a shell has, by the last component of its path: bash
// adds PS0 and PROMPT_COMMAND to the POSIX prompts, zsh its own prompts and
// precmd hooks. Any other shell is taken for a POSIX one.
enum class ShellKind { Posix, Bash, Zsh };

[[nodiscard]] ShellKind shell_kind(const std::string& shell_path);

// The text written to the shell for one command with sentinel stem `stem`:
// the command on lines of its own, so that a trailing comment or a
// here-document ends where the command ends, in a group whose standard input
// is /dev/null, then the markers.
[[nodiscard]] std::string shell_frame(const std::string& command, const std::string& stem);

// The same for an interactive shell of `kind`. It first turns off line editing
// and history expansion, where the shell has them, on a line of its own. The
// command and the markers then form one group, which the shell reads whole
// before running any of it, and which first prints started_line(): a shell
// error that abandons the command abandons the markers with it, and the
// follow-up written once the group started (group_follow_up()) prints them
// instead. The prompts are empty, and the prompt hooks are set aside and run
// once after each command, with their output discarded.
[[nodiscard]] std::string interactive_frame(const std::string& command, const std::string& stem,
                                            ShellKind kind);

// The text an interactive session's shell is given before a command: it has a
// copy of the shell at `shell_path`, with the session's shell options, parse
// the command's group as interactive_frame will hold it for `stem`, without
// running it, and prints check_begin_line() and the copy's messages on
// standard output, then the sentinels of `check_stem` with the copy's status.
// When a variable the frames must set is read-only (a prompt, the prompt
// hooks), it prints read_only_line() and those names instead, and status 0.
[[nodiscard]] std::string parse_check_frame(const std::string& command,
                                            const std::string& check_stem, const std::string& stem,
                                            const std::string& shell_path);

// The line a parse check with stem `check_stem` prints before the copy's
// messages.
[[nodiscard]] std::string check_begin_line(const std::string& check_stem);

// What a parse check with stem `check_stem` prints before the names of the
// read-only variables that keep the frames from working.
[[nodiscard]] std::string read_only_line(const std::string& check_stem);

// The read-only variables a parse check's standard output names; none when
// the frames can work.
[[nodiscard]] std::vector<std::string> read_only_names(const std::string& check_output,
                                                       const std::string& check_stem);

// The follow-up of a command's group, with the markers of `stem`, for a shell
// of `kind` that has read the group whole: read once the group has ended,
// it prints nothing; once the shell dropped the group, markers that print
// the status the shell's error left (their stderr sentinel on the line of
// the prompt the shell printed), then the prompt hooks run.
[[nodiscard]] std::string group_follow_up(const std::string& stem, ShellKind kind);

// The line an interactive frame's shell with process id `pid` prints when it
// has read the command's group whole and starts it.
[[nodiscard]] std::string started_line(pid_t pid);

}  // namespace kavo::runtime
