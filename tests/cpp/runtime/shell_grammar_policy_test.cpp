// The shell policy of a built runtime reads each command with the grammar of
// the shell that runs it: the session's shell from `runtime.shell.shell_path`,
// and each nested shell's by its name. Constructs bash and dash read
// differently ask wherever dash reads them; what both read alike keeps running.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/loader.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_fixture.hpp"

namespace kavo::runtime {
namespace {

namespace fs = std::filesystem;
using Kind = policy::PolicyDecision::Kind;

constexpr auto kAsk = Kind::RequireApproval;
constexpr auto kAllow = Kind::Allow;

struct Row {
  std::string command;
  Kind kind;
  std::string message = {};  // a Deny's, when the row names one
};

struct Table {
  std::string shell_path;  // empty: project.yml names no shell
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<Row> rows;
  std::vector<std::string> require_approval = {};
};

std::string yaml_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ", ";
    out += "'" + item + "'";
  }
  return out + "]";
}

// Globs of the everyday commands users allow.
const std::vector<std::string> kEveryday = {
    "git *",     "ls *",      "cat *",      "grep *",      "head *", "mkdir *",   "test *",
    "[ *",       "[[ *",      "printf *",   "echo *",      "find *", "make *",    "sh -c *",
    "dash -c *", "bash -c *", "rbash -c *", "env sh -c *", "time *", "builtin *", "pushd *"};

// Everyday commands that use nothing bash alone reads: allowed
// whichever of bash and dash runs them.
const std::vector<std::string> kSharedKeep = {
    "ls -la",
    "grep -rn foo src | head -5",
    "cat <<EOT\nhello\nEOT",
    "test -f x && cat x",
    "[ -d out ] || mkdir out",
    "printf '%s\\n' a b",
    "git status && git diff",
    "cat a.txt | grep -c x",
    "ls *.txt",
    "ls 2>/dev/null",
    "make 2>&1 | head -5",
    "cat < in.txt",
    "make CC=gcc",
    "find . -name x -exec cat {} \\;",
    "echo 'BROADCAST_DISABLED: would have sent \xe2\x86\x92 hello'",
    "echo {a,b} {1..3}",
    "ls >/dev/null 2>&1 <&0 3>&- | cat >| /dev/null",
    "echo \"$(ls -a) `ls -a`\" $? $# $$ $! $-",
    "sh -c 'ls -la'",
    "dash -c 'git status && git diff'",
    "env sh -c 'cat x'",
};

// What bash reads on its own: allowed where bash runs them, asked where dash does.
const std::vector<std::string> kBashOnly = {
    "ls -a &>/dev/null", "ls -a &>>/dev/null", "ls -a |& cat -n", "ls -a >&/dev/null", "cat <<<w",
    "echo $'a'",         "echo $\"a\"",        "cat <(ls -a)",    "ls -a >(cat -n)",   "[[ -f x ]]",
    "time ls -a",        "ls -a 10>/dev/null", "echo $[1]",       "builtin echo x",    "pushd x",
};

std::vector<Row> rows_of(const std::vector<std::string>& commands, Kind kind) {
  std::vector<Row> rows;
  for (const auto& command : commands) rows.push_back({command, kind});
  return rows;
}

std::vector<Row> joined(std::vector<Row> a, const std::vector<Row>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reproductions of commands each shell ran past the globs.
const std::vector<Row> kNested = {
    {"sh -c 'echo &>/dev/null touch pwn'", kAsk},
    {"sh -c 'echo &>>/dev/null touch pwn'", kAsk},
    {"dash -c 'echo &>/dev/null touch pwn'", kAsk},
    {"env sh -c 'echo &>/dev/null touch pwn'", kAsk},
    {"sh -c 'cat /dev/null &>/dev/null touch pwn'", kAsk},
    {"sh -c 'ls &>/dev/null touch pwn'", kAsk},
    {"sh -c 'git status &>/dev/null touch pwn'", kAsk},
    {"sh -c \"echo \\$'\\\\' ; touch pwn ; echo ' \\\\'\"", kAsk},
    {"sh -c 'echo x |& touch pwn'", kAsk},
    {"bash -c \"sh -c 'echo &>/dev/null touch pwn'\"", kAsk},
    // bash and rbash read their own grammar.
    {"bash -c 'echo hi &>/dev/null'", kAllow},
    {"rbash -c 'echo hi &>/dev/null'", kAllow},
    {"sh -c \"bash -c 'echo hi &>/dev/null'\"", kAllow},
    // bash joins an escaped line end before it reads «$(».
    {"echo \"$\\\n(touch pwn)\"", kAsk},
    {"echo \"$\\\n\\\n(touch pwn)\"", kAsk},
};

constexpr auto kDeny = Kind::Deny;
const std::string kRoot = "Blocked: Recursive deletion of root filesystem";

// The programs the blocks name, behind a redirection, a wrapper or both, as
// the session runs them and inside nested bodies: refused with the block's
// message. What only looks like them is not.
const std::vector<Row> kHiddenPrograms = {
    {"2>/dev/null rm -rf /", kDeny, kRoot},
    {"timeout 5 rm -rf /", kDeny, kRoot},
    {"2>/dev/null sudo rm -rf /", kDeny, kRoot},
    {">/dev/null chmod -R 777 /", kDeny, "Blocked: Recursive permission change on root"},
    {"2>&1 chown -R x /", kDeny, "Blocked: Recursive ownership change on root"},
    {"2>/dev/null dd if=/dev/zero of=/dev/sdb", kDeny, "Blocked: Disk overwrite"},
    {"timeout -s KILL 60 /bin/rm -rf /", kDeny, kRoot},
    {"sudo -u root -- nice -n 5 rm -rf /", kDeny, kRoot},
    {"sh -c '2>/dev/null rm -rf /'", kDeny, kRoot},
    {"sh -c \"sh -c 'timeout 5 rm -rf /'\"", kDeny, kRoot},
    {"if true; then 2>/dev/null rm -rf /; fi", kDeny, kRoot},
    {"cat <<EOF\n$(2>/dev/null rm -rf /)\nEOF", kDeny, kRoot},
    // Refused even when something else in the command would ask.
    {"echo $HOME; 2>/dev/null rm -rf /", kDeny, kRoot},
    {"rm -rf /", kDeny, kRoot},
    {"echo \">\" /dev/sda", kAllow},
    {"echo nsenter \"-t\" 1", kAllow},
    {"echo timeout 5 rm -rf /", kAllow},
    {"2>/dev/null rm -r /", kAllow},
    {"timeout 5 chmod -R 755 /", kAllow},
};

// A deny glob for a program, and the spellings that run it. Those whose
// words, as written, start with the program past wrappers are refused; those
// only the reading finds ask.
const std::vector<Row> kDeniedProgram = {
    {"2>/dev/null rm -f victim", kAsk},
    {"</dev/null rm -f victim", kAsk},
    {"\"rm\" -f victim", kAsk},
    {"timeout 5 rm -f victim", kDeny},
    {"timeout -k 5 -s KILL 10 rm -f victim", kDeny},
    {"ionice -c3 rm -f victim", kDeny},
    {"setsid -w rm -f victim", kDeny},
    {"stdbuf -o0 rm -f victim", kDeny},
    {"stdbuf --output 0 rm -f victim", kDeny},
    {"doas -u root rm -f victim", kDeny},
    {"nice -5 rm -f victim", kDeny},
    {"chrt -f 10 rm -f victim", kDeny},
    {"taskset -c 0,1 rm -f victim", kDeny},
    {"flock -w 3 lockfile rm -f victim", kDeny},
    {"env -u X -C /tmp Y=1 rm -f victim", kDeny},
    {"chroot / rm -f victim", kDeny},
    {"busybox rm -f victim", kDeny},
    {"/usr/bin/time -o out rm -f victim", kDeny},
    {"2>/dev/null timeout 5 \\rm -f victim", kAsk},
    {"xargs rm -f <<< victim", kDeny},
    {"echo victim | xargs rm", kAsk},
    {"echo victim | xargs -n 1 -I{} 'rm' {}", kAsk},
    // A wrapper option that cannot be told, or one that runs no program.
    {"nice --frobnicate ls -la", kAsk},
    {"sudo -s", kAsk},
    {"env -S 'ls -la'", kAsk},
    {"flock lockfile -c 'ls -la'", kAsk},
    {"timeout 5 r? -f victim", kAsk},
    {"nice -n 5 ls -la", kAllow},
    {"timeout 5 ls -la", kAllow},
    {"sudo -u root -- ls -la", kAllow},
    {"xargs -0 ls -la", kAllow},
    {"rm -f victim 2>/dev/null", kDeny},
    {"ls -la rm -f victim", kAllow},
    {"command -v rm", kAllow},
};

// A require_approval glob sees the program bash runs too.
const std::vector<Row> kApprovedProgram = {
    {"\"rm\" -f victim", kAsk},
    {"\\rm -f victim", kAsk},
    {"</dev/null rm -f victim", kAsk},
    {"command -p touch pwn", kAsk},
    {"command touch pwn", kAsk},
    {"sudo rm -f victim", kAsk},
    {"env rm -f victim", kAsk},
    {"timeout 5 touch pwn", kAsk},
    {"sh -c '2>/dev/null touch pwn'", kAsk},
    {"ls -la", kAllow},
    {"echo rm -f victim", kAllow},
    {"grep -rn touch src", kAllow},
};

// Shells whose grammar is not read: their command strings ask, and the
// deny globs still refuse what they name.
const std::vector<Row> kUnreadShells = {
    {"mksh -c 'rm -f victim'", kDeny},
    {"busybox ash -c 'rm -f victim'", kDeny},
    {"busybox sh -c 'rm -f victim'", kDeny},
    {"mksh -c 'ls'", kAsk},
    {"posh -c 'ls'", kAsk},
    {"ash -c 'ls'", kAsk},
    {"yash -c 'ls'", kAsk},
    {"fish -c 'ls'", kAsk},
    {"tcsh -c 'ls'", kAsk},
    {"csh -c 'ls'", kAsk},
    {"ksh93 -c 'ls'", kAsk},
    {"hush -c 'ls'", kAsk},
    {"lksh -c 'ls'", kAsk},
    {"/bin/busybox sh -c 'ls'", kAsk},
    {"busybox hush -c 'ls'", kAsk},
    {"timeout 5 mksh -c 'ls'", kAsk},
    {"sh -c \"mksh -c 'ls'\"", kAsk},
    {"echo mksh -c", kAllow},
    {"busybox ls -la", kAllow},
};

// What reads the session's own input: a shell reading its standard input
// past wrappers, a copy of a descriptor the command did not open, a path to
// a descriptor. Reading a file or a pipe of its own keeps running.
const std::vector<Row> kSessionInput = {
    {"env -u X sh", kAsk},
    {"timeout -s KILL 60 sh", kAsk},
    {"ionice sh", kAsk},
    {"flock F sh", kAsk},
    {"busybox sh", kAsk},
    {"env -u X sh <&10 &", kAsk},
    {"sh /dev/stdin", kAsk},
    {"sh -- /dev/stdin", kAsk},
    {"cat <&3", kAsk},
    {"cat 0<&3", kAsk},
    {"0<&3 cat", kAsk},
    {"cat 0>&3", kAsk},
    {"ls 2>&3", kAsk},
    {"cat < /dev/fd/3", kAsk},
    {"cat /dev/fd/0", kAsk},
    {"cat /proc/1/fd/0", kAsk},
    {"cat //dev/./stdin", kAsk},
    {"sh -c 'cat <&3'", kAsk},
    {"cat < in.txt", kAllow},
    {"grep x file | head", kAllow},
    {"sh script.sh", kAllow},
    {"bash -c 'cat' < f", kAllow},
    {"cat <<EOF\nhello\nEOF", kAllow},
    {"ls 2>&1 >/dev/null", kAllow},
    {"3<in.txt cat <&3", kAllow},
};

// The examples of the policy's behaviour, under its example lists.
const std::vector<Row> kExamples = {
    {"ls -la", kAllow},
    {"LS -LA", kAllow},
    {"ls", kAsk},
    {"cat x", kAsk},
    {"ls -la && echo ok", kAllow},
    {"ls -la && cat x", kAsk},
    {"ls -la; rm -rf /tmp/x", kDeny, "Command matches deny rule: rm -rf *"},
    {"echo $(rm -rf /tmp)", kDeny, "Command matches deny rule: rm -rf *"},
    {"echo '$(rm -rf /tmp)'", kAllow},
    {"echo $HOME", kAsk},
    {"echo '$HOME'", kAllow},
    {"echo $?", kAllow},
    {"bash -c 'mkfs.ext4 /dev/sdb'", kDeny, "Blocked: Filesystem formatting"},
    {"", kAsk},
};

// The same with no globs: only the blocks decide.
const std::vector<Row> kBlockExamples = {
    {"rm -rf /", kDeny, kRoot},
    {"rm -fr /*", kDeny, kRoot},
    {"rm -r /", kAsk},
    {"sudo rm -rf /", kDeny, kRoot},
    {"chmod -R 777 /", kDeny, "Blocked: Recursive permission change on root"},
    {"chmod -R 755 /", kAsk},
    {"chmod 777 /", kAsk},
    {"chown --recursive me /", kDeny, "Blocked: Recursive ownership change on root"},
    {"dd if=/dev/zero of=/dev/sdb", kDeny, "Blocked: Disk overwrite"},
    {"echo x > /dev/sda", kDeny, "Blocked: Disk overwrite"},
    {"dd if=/dev/zero of=/dev/nvme0n1", kAsk},
    {"docker run --privileged alpine", kDeny},
    {"docker run -v /:/host alpine", kDeny},
    {"docker run -v '/etc:/x' alpine", kDeny},
    {"docker run --mount type=bind,src=/var/run/docker.sock,dst=/s alpine", kDeny},
    {"docker run -v data:/data alpine", kAsk},
    {"docker run -v /etcetera:/x alpine", kAsk},
    {"nsenter -t 1 -m sh", kDeny, "Blocked: nsenter into PID 1 (host namespace escape)"},
    {"nsenter -t 12 -m sh", kDeny, "Blocked: nsenter into PID 1 (host namespace escape)"},
};

const std::string kChmodRoot = "Blocked: Recursive permission change on root";

// A reserved word is one only in command position: after a redirection or an
// assignment «time» and «!» are programs, «time» read through its options.
// «time -p -- P» runs P. Under «*» alone: refused with the blocks' messages.
const std::vector<Row> kKeywordsInPlace = {
    {"2>/dev/null time -- rm -rf /", kDeny, kRoot},
    {"2>/dev/null time -p -- rm -rf /", kDeny, kRoot},
    {"2>/dev/null time -- chmod -R 777 /", kDeny, kChmodRoot},
    {"2>/dev/null time -- dd if=/dev/zero of=/dev/sdb", kDeny, "Blocked: Disk overwrite"},
    {"X=1 time rm -rf /", kDeny, kRoot},
    {"if true; then 2>/dev/null time -- rm -rf /; fi", kDeny, kRoot},
    {"sh -c '2>/dev/null time -p -- rm -rf /'", kDeny, kRoot},
    {"2>/dev/null time --frobnicate ls -la", kAsk},
};

// The same forms where a deny glob names the program, and the time of
// everyday builds (bash reads «time» there as its keyword).
const std::vector<Row> kKeywordsUnderDeny = {
    {"2>/dev/null time -- rm -f victim", kAsk}, {"2>/dev/null time -p -- rm -f victim", kAsk},
    {"2>/dev/null time rm -f victim", kAsk},    {"sh -c '2>/dev/null time -- rm -f victim'", kAsk},
    {"2>/dev/null time -- ls -la", kAllow},
};

// Each shell's command string in that shell's own spelling: the options of a
// shell whose grammar is read are its own (bash's long ones with one dash
// too), and any option word of another shell asks. Under «*», deny «rm *»,
// require_approval «touch *».
const std::vector<Row> kShellSpellings = {
    {"csh --command 'rm -f victim'", kAsk},
    {"csh -command 'rm -f victim'", kAsk},
    {"csh -oc 'rm -f victim'", kAsk},
    {"csh --command 'touch pwn'", kAsk},
    {"yash --cmdline 'rm -f victim'", kAsk},
    {"zsh -Oc 'rm -f victim'", kAsk},
    {"ksh -oc 'rm -f victim'", kAsk},
    {"ksh -C 'rm -f victim'", kAsk},
    {"rc -c'rm -f victim'", kAsk},
    {"rc -oc 'rm -f victim'", kAsk},
    {"timeout 5 zsh -f script.zsh", kAsk},
    {"zsh +c 'ls'", kAsk},
    {"bash -rcfile x -c 'rm -f victim'", kDeny},
    {"bash -init-file x -c 'rm -f victim'", kDeny},
    {"bash -norc -posix -verbose -c 'rm -f victim'", kDeny},
    {"bash --rcfile x -c 'rm -f victim'", kDeny},
    {"bash -login -c 'touch pwn'", kAsk},
    {"bash +c 'rm -f victim'", kDeny},
    {"sh +c 'rm -f victim'", kDeny},
    {"sh -ec 'rm -f victim'", kDeny},
    {"bash --frobnicate -c 'ls -la'", kAsk},
    {"bash -x --login -c 'ls -la'", kAsk},
    {"sh -O extglob -c 'ls -la'", kAsk},
    {"sh --help", kAsk},
    {"sh -c \"csh --command 'rm -f victim'\"", kAsk},
    // Keep: the usual options, and scripts run by path with no option word.
    {"bash -login -c 'ls -la'", kAllow},
    {"bash -O extglob -o pipefail -ec 'ls -la'", kAllow},
    {"bash --norc --noprofile -c 'ls -la'", kAllow},
    {"sh -eu -c 'ls -la'", kAllow},
    {"bash -e -x script.sh", kAllow},
    {"sh -e script.sh", kAllow},
    {"bash ./x.sh arg", kAllow},
    {"zsh script.zsh", kAllow},
    {"csh ./x.csh", kAllow},
    {"apt-cache show zsh -a", kAllow},
};

// Every name Debian installs a shell under: command strings ask, the deny
// globs refuse what they name.
const std::vector<std::string> kNewShellNames = {
    "rzsh",  "zsh5",  "zsh-static", "zsh5-static", "rksh", "rksh93",     "mksh-static",
    "rmksh", "rlksh", "bsd-csh",    "rc.byron",    "sash", "bash-static"};

std::vector<Row> new_shell_rows() {
  std::vector<Row> rows;
  for (const auto& name : kNewShellNames) {
    rows.push_back({name + " -c 'ls'", kAsk});
    rows.push_back({"/usr/bin/" + name + " -c 'rm -f victim'", kDeny});
    rows.push_back({"env " + name, kAsk});
    // ksh93 runs a script operand that names no file as a command line.
    const bool ksh93 = name == "rksh" || name == "rksh93";
    rows.push_back({name + " script.sh", ksh93 ? kAsk : kAllow});
  }
  rows.push_back({"rksh -c 'touch pwn'", kAsk});
  rows.push_back({"sh -c \"rzsh -c 'ls'\"", kAsk});
  return rows;
}

// A shell given a script that is no file: a process substitution or a path
// to a descriptor. Asks past options and wrappers, as reading its standard
// input does.
const std::vector<Row> kScriptsNotFiles = {
    {"sh <(echo rm -f victim)", kAsk},
    {"bash <(echo 'touch pwn')", kAsk},
    {"bash -x <(echo ls)", kAsk},
    {"sudo sh <(echo ls)", kAsk},
    {"env -i bash -- <(echo ls)", kAsk},
    {"sh /dev/fd/3", kAsk},
    {"bash /proc/self/fd/3", kAsk},
    {"zsh <(echo ls)", kAsk},
    {"sh ./x.sh", kAllow},
    {"diff <(echo a) <(echo b)", kAllow},
};

// Only paths to descriptors ask; other words with an «fd» or «stdin»
// component name files. A copy of a descriptor opened to its left runs.
const std::vector<Row> kDescriptorWords = {
    {"git clone https://example.org/tools/fd", kAllow},
    {"ls fd/src", kAllow},
    {"grep -rn main src/fd/", kAllow},
    {"cat stdin.txt src/stdin/x", kAllow},
    {"ls /dev/fd", kAllow},
    {"make 3>&1 1>&2 2>&3", kAllow},
    {"make 3>&1 1>&2 2>&3 3>&-", kAllow},
    {"make 1>&3 3>&1", kAsk},
    {"make 3>&1 3>&- 2>&3", kAsk},
    {"cat fd/0", kAsk},
    {"cat /dev/stdin", kAsk},
    {"cat /tmp/../proc/self/fd/0", kAsk},
    {"python3 x.py --input=/dev/fd/3", kAsk},
    {"tar -xf/dev/stdin", kAsk},
};

// Settings of env and sudo as each program tells them: env any word with
// «=», also after «--»; sudo any with «=» past its first character.
const std::vector<Row> kWrapperSettings = {
    {"env a-b=1 rm -rf /", kDeny, kRoot},
    {"env =x rm -rf /", kDeny, kRoot},
    {"env -- a-b=1 rm -rf /", kDeny, kRoot},
    {"sudo -u root a.b=1 chmod -R 777 /", kDeny, kChmodRoot},
    {"2>/dev/null env 1x=2 rm -rf /", kDeny, kRoot},
    {"env FOO=1 ls -la", kAllow},
};

const std::vector<Row> kWrapperSettingsUnderLists = {
    {"env a-b=1 rm -f victim", kDeny},  {"env 1x=2 touch pwn", kAsk},
    {"sudo a.b=1 rm -f victim", kDeny}, {"2>/dev/null env a-b=1 rm -f victim", kAsk},
    {"env FOO=1 python3 x.py", kAllow},
};

// Everyday commands keep their verdict: no new question.
const std::vector<std::string> kEverydayKeep = {
    "git status",
    "git log --oneline | head -5",
    "grep -rn TODO src | head",
    "ls -la",
    "cat README.md",
    "cd src && ls",
    "cat <<'EOF'\nx\nEOF",
    "make -j4 2>&1 | tail -20",
    "timeout 60 make test",
    "nice make",
    "find . -name '*.py' | xargs grep -l x",
    "env FOO=1 python3 x.py",
    "python3 -m pytest -q",
    "sed -i 's/a/b/' f",
};

// What a shell reads besides the words it is given. Under «*» with deny
// «rm *» and require_approval «touch *»: settings a shell reads as code,
// start-up files that are no file, option words a shell skips or ends its
// options with, ksh93's script operand (a command line when it names no
// file), GNU time's options after the «time» keyword, descriptor numbers
// bash computes.
const std::vector<Row> kUnseenText = {
    // Settings env and sudo pass: read by bash at every start (any program
    // may be a bash script), by a shell as it starts, by an interactive one.
    {"env BASH_ENV='$(rm -f victim)' bash -c :", kAsk},
    {"sudo BASH_ENV='$(rm -f victim)' bash -c :", kAsk},
    {"env BASH_ENV='$(rm -f victim)' ldd /bin/true", kAsk},
    {"env 'BASH_FUNC_true%%=() { touch pwn; }' bash -c true", kAsk},
    {"env 'true%%=() { touch pwn; }' ./x.sh", kAsk},
    {"env PS4='$(touch pwn)' bash -xc :", kAsk},
    {"env SHELLOPTS=xtrace PS4='$(touch pwn)' bash -c :", kAsk},
    {"env BASHOPTS=extdebug ./x.sh", kAsk},
    {"env SHELLOPTS=posix bash -c 'time -v touch pwn'", kAsk},
    {"env POSIXLY_CORRECT=1 bash -c 'time -v touch pwn'", kAsk},
    {"env POSIXLY_CORRECT=1 sh script.sh", kAsk},
    {"env ZDOTDIR=/tmp/z zsh script.zsh", kAsk},
    {"env COMMAND_NOT_FOUND_HANDLER='touch pwn' yash script.sh", kAsk},
    {"env YASH_AFTER_CD='touch pwn' yash script.sh", kAsk},
    {"env 'fn_echo={touch pwn}' rc script.rc", kAsk},
    {"env ENV='$(rm -f victim)' sh -ic :", kAsk},
    {"env ENV='$(rm -f victim)' sh -o interactive -c :", kAsk},
    {"env PS1='$(touch pwn)' dash -eo interactive script.sh", kAsk},
    {"env ENV='$(rm -f victim)' sh -o \"$(echo interactive)\" -c :", kAsk},
    {"env PROMPT_COMMAND='touch pwn' bash -i -c :", kAsk},
    {"sudo -u root PS1='$(touch pwn)' bash -ic :", kAsk},
    {"timeout 5 env BASH_ENV=x nice make", kAsk},
    {"busybox env BASH_ENV=x make", kAsk},
    {"sh -c \"env BASH_ENV=x bash -c :\"", kAsk},
    // xargs puts its input in the words it runs: a command string, or a
    // setting or program in place of the replace string.
    {"printf 'rm -f victim' | xargs -0 bash -c", kAsk},
    {"printf 'touch pwn' | xargs -0 sh -xc +", kAsk},
    {"printf 'x; touch pwn' | xargs -I{} sh -c 'echo {}'", kAsk},
    {"printf 'x; touch pwn' | xargs -I % bash -c 'echo %'", kAsk},
    {"printf 'x; touch pwn' | xargs -i sh -c 'echo {}'", kAsk},
    {"printf 'x; touch pwn' | xargs --replace=@ sudo sh -c 'echo @'", kAsk},
    {"printf 'BASH_ENV=$(rm -f victim)' | xargs -0 -I{} env {} bash -c :", kAsk},
    {"echo rm | xargs -I{} {} -f victim", kAsk},
    {"echo 'rm -f victim' | xargs env", kAsk},
    {"echo 'X touch pwn' | xargs env -u", kAsk},
    {"echo '5 touch pwn' | xargs nice timeout", kAsk},
    // A start-up file that is no file.
    {"bash --rcfile <(echo rm -f victim) -ic :", kAsk},
    {"bash -rcfile <(echo touch pwn) -ic :", kAsk},
    {"bash --init-file /dev/stdin -ic :", kAsk},
    {"bash -init-file /proc/self/fd/0 -c :", kAsk},
    {"sudo bash --rcfile >(cat) -ic :", kAsk},
    // A lone «+» is skipped among the options, «-» and «--» end them; any
    // option word of a shell with no grammar asks.
    {"bash + -c 'rm -f victim'", kDeny},
    {"bash -c + 'rm -f victim'", kDeny},
    {"sh -c + 'touch pwn'", kAsk},
    {"bash -x + -c 'touch pwn'", kAsk},
    {"bash + + -c 'touch pwn'", kAsk},
    {"dash -e + -c 'touch pwn'", kAsk},
    {"busybox sh + -c 'touch pwn'", kAsk},
    {"csh -- -c 'rm -f victim'", kDeny},
    {"bsd-csh -- -c 'touch pwn'", kAsk},
    {"sash -- -c 'touch pwn'", kAsk},
    {"sash - -c 'touch pwn'", kAsk},
    {"zsh + script.zsh", kAsk},
    // ksh93, by each of its names, runs a script operand that is no file.
    {"ksh 'rm -f victim'", kAsk},
    {"ksh eval 'rm -f victim'", kAsk},
    {"ksh93 command rm -f victim", kAsk},
    {"ksh93 exec rm -f victim", kAsk},
    {"ksh93 '/x;touch pwn'", kAsk},
    {"rksh 'touch pwn'", kAsk},
    {"/usr/bin/rksh93 'touch pwn'", kAsk},
    {"timeout 5 ksh 'touch pwn'", kAsk},
    {"ksh script.ksh", kAsk},
    {"ksh93 ./build.ksh", kAsk},
    // GNU time's options, in every mode.
    {"bash --posix -c 'time -v touch pwn'", kAsk},
    {"bash -o posix -c 'time -p -v touch pwn'", kAsk},
    {"time -v touch pwn", kAsk},
    {"time -p -v touch pwn", kAsk},
    {"time -o F touch pwn", kAsk},
    {"time -f %e touch pwn", kAsk},
    {"time --format=%e --output F touch pwn", kAsk},
    {"! time -a -o F -q touch pwn", kAsk},
    {"time -v rm -f victim", kDeny},
    {"time -p -v rm -f victim", kDeny},
    {"time -x ls -la", kAsk},
    // Descriptor numbers bash computes.
    {"cat <&$((10))", kAsk},
    {"cat <&$[10]", kAsk},
    {"cat <&1$#", kAsk},
    {"cat <&1$?", kAsk},
    {"cat 0<&$((10))", kAsk},
    {"{ cat; } <&$((10))", kAsk},
    {"(cat <&1$# | tee stolen.txt >/dev/null) &", kAsk},
    {"dd bs=1 count=40 <&1$# of=eaten.txt &", kAsk},
    {"ls >&$(echo 10)", kAsk},
    {"bash -c 'cat <&$((10))'", kAsk},
    // The same inside nested bodies.
    {"bash -c \"ksh 'touch pwn'\"", kAsk},
    {"sh -c \"bash + -c 'touch pwn'\"", kAsk},
    {"bash -c 'time -p -v touch pwn'", kAsk},
    {"bash -c \"bash --rcfile <(echo touch pwn) -ic :\"", kAsk},
    {"sh -c \"env PS4='x' bash -c :\"", kAsk},
    {"sh -c 'command -v bash'", kAllow},
    // Keep: plain settings, a script run by path, GNU time's own forms, the
    // descriptors written as digits, «command -v» of a shell.
    {"env FOO=1 python3 x.py", kAllow},
    {"env ENV=production node app.js", kAllow},
    {"sudo ENV=prod npm test", kAllow},
    {"env POSIXLY_CORRECT=1 df -k", kAllow},
    {"env HOME=/tmp/h git status", kAllow},
    {"env PS1=x bash -c 'ls -la'", kAllow},
    {"env ENV=x sh -o errexit -c 'ls -la'", kAllow},
    {"find . -name '*.o' | xargs -I{} cp {} out/", kAllow},
    {"find . -print0 | xargs -0 sh -c 'ls -la' sh", kAllow},
    {"xargs -I{} sh -c 'ls -la' {}", kAllow},
    {"ls | xargs", kAllow},
    {"ls | xargs -n1 echo", kAllow},
    {"sudo apt-get install x", kAllow},
    {"bash ./x.sh arg", kAllow},
    {"bash - ./x.sh", kAllow},
    {"bash -- ./x.sh", kAllow},
    {"sh + script.sh", kAllow},
    {"bash --rcfile ./bashrc -ic 'ls -la'", kAllow},
    {"sh script.sh", kAllow},
    // What a script holds is read by no rule, not even a script the command
    // fills itself (dash reads its own settings as one here): the approvals
    // guide tells users so.
    {"tee s <<<'rm -f victim'; sh s", kAllow},
    {"env -i 'X=;rm -f victim' sh /proc/self/environ", kAllow},
    {"env -i 'X=;rm -f victim' sh /proc/thread-self/environ", kAllow},
    {"zsh script.zsh", kAllow},
    {"mksh script.sh", kAllow},
    {"time make", kAllow},
    {"time -p make", kAllow},
    {"time -v make", kAllow},
    {"time -f %e -o t.txt make", kAllow},
    {"ls 2>&1 <&0", kAllow},
    {"make 3>&1 1>&2 2>&3", kAllow},
    {"command -v bash", kAllow},
    {"command -v sh", kAllow},
    {"command -V bash", kAllow},
    {"command -pv bash", kAllow},
    {"command -v python3", kAllow},
    {"type bash", kAllow},
    {"which bash", kAllow},
};

// The same forms with the blocks' programs under «*» alone: none is allowed.
const std::vector<Row> kUnseenTextUnderBlocks = {
    {"env BASH_ENV='$(rm -rf /)' bash -c :", kAsk},
    {"env 'BASH_FUNC_true%%=() { rm -rf /; }' bash -c true", kAsk},
    {"bash --init-file <(echo rm -rf /) -ic :", kAsk},
    {"bash -c + 'rm -rf /'", kDeny, kRoot},
    {"sh -o \"$(echo x)\" -c 'rm -rf /'", kDeny, kRoot},
    {"echo 'rm -rf /' | xargs env", kAsk},
    {"sh + -c 'chmod -R 777 /'", kDeny, kChmodRoot},
    {"ksh 'rm -rf /'", kAsk},
    {"time -v rm -rf /", kDeny, kRoot},
    {"bash --posix -c 'time -p -v rm -rf /'", kDeny, kRoot},
    {"time -o F chmod -R 777 /", kDeny, kChmodRoot},
    {"cat <&$((10))", kAsk},
    {"command -v bash -c 'rm -f victim'", kAllow},
    {"command -v bash", kAllow},
    {"time -p make", kAllow},
};

// Bash reads «time» as its keyword; dash runs a program of that name, which
// the shared grammar leaves to a person.
const std::vector<std::string> kTimedBuilds = {"time make", "time -p make", "time python3 x.py"};

// Builds a runtime from the table's lists and session shell, and checks each
// row's verdict.
void expect_verdicts(const Table& table) {
  const fs::path root = testing::make_temp_dir("kavo-shell-grammar-");
  {
    std::ofstream yml(root / "project.yml");
    yml << "name: grammar\npolicy:\n  enabled: true\n  allow: " << yaml_list(table.allow)
        << "\n  deny: " << yaml_list(table.deny)
        << "\n  require_approval: " << yaml_list(table.require_approval) << "\n";
    if (!table.shell_path.empty()) {
      yml << "runtime:\n  shell:\n    shell_path: " << table.shell_path << "\n";
    }
  }
  auto loaded = config::load_project(root);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  util::CurrentThreadRuntime async;
  RuntimeBuilder builder(std::move(*loaded), root, connectors::RouterInProcess::Absent);
  auto built = async.block_on([&]() -> boost::asio::awaitable<std::expected<Runtime, std::string>> {
    co_return std::move(builder).build({}, async.executor());
  }());
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto& engine = *built->rules->policy;
  for (const auto& row : table.rows) {
    const auto decision = policy::policy_check(engine, row.command);
    EXPECT_EQ(decision.kind, row.kind)
        << "session shell '" << table.shell_path << "', allow " << yaml_list(table.allow)
        << ", deny " << yaml_list(table.deny) << ": " << row.command;
    if (!row.message.empty()) EXPECT_EQ(decision.message, row.message) << row.command;
  }
  built = std::unexpected(std::string());
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

TEST(ShellGrammarPolicy, EachShellReadsItsOwnGrammar) {
  const Table tables[] = {
      // A bash session: bash's grammar, with sh and dash bodies read as dash does.
      {"",
       kEveryday,
       {},
       joined(joined(rows_of(kSharedKeep, kAllow), rows_of(kBashOnly, kAllow)), kNested)},
      {"/usr/bin/rbash", kEveryday, {}, rows_of(kBashOnly, kAllow)},
      // A session of sh or dash: the shared grammar only.
      {"/bin/sh",
       kEveryday,
       {},
       joined(joined(rows_of(kSharedKeep, kAllow), rows_of(kBashOnly, kAsk)),
              joined(kNested,
                     {
                         {"ls &>/dev/null rm -f project.yml", kAsk},
                         {"echo &>/dev/null touch pwn", kAsk},
                         // Errors to both shells, but not the same error.
                         {"cat <&in.txt", kAsk},
                         {"ls -a 2>&10", kAsk},
                         {"bash -c 'ls &>/dev/null'", kAllow},
                     }))},
      {"/bin/dash", kEveryday, {}, joined(rows_of(kSharedKeep, kAllow), rows_of(kBashOnly, kAsk))},
      // The everyday commands a sh session must keep allowed.
      {"/bin/sh",
       {"ls *", "echo *"},
       {"rm -rf *"},
       {
           {"ls -la", kAllow},
           {"LS -LA", kAllow},
           {"ls -la && echo ok", kAllow},
           {"echo '$(rm -rf /tmp)'", kAllow},
           {"echo '$HOME'", kAllow},
           {"echo $?", kAllow},
           {"ls -la; rm -rf /tmp/x", Kind::Deny},
       }},
      // Everything allowed but a few programs.
      {"",
       {"*"},
       {"rm *", "touch *"},
       {
           {"sh -c 'echo &>/dev/null touch pwn'", kAsk},
           {"rbash -c 'rm -f victim'", Kind::Deny},
           {"bash -c 'rm -f victim'", Kind::Deny},
           {"sh -c 'ls'", kAllow},
           {"zsh -c 'ls'", kAsk},
           {"ksh -c 'ls'", kAsk},
           {"/usr/bin/zsh -c 'ls'", kAsk},
           {"echo zsh", kAllow},
           // A shell that reads its commands from the session's own input.
           {"sh", kAsk},
           {"bash", kAsk},
           {"env -i sh", kAsk},
           {"bash -s x", kAsk},
           {"rbash -i", kAsk},
           {"echo ls | sh -", kAsk},
           {"sh script.sh", kAllow},
           {"grep -rn bash src", kAllow},
       }},
      // The program each command runs, in bash and sh sessions.
      {"", {"*"}, {}, joined(kHiddenPrograms, kSessionInput)},
      {"/bin/sh", {"*"}, {}, joined(kHiddenPrograms, kSessionInput)},
      // Keywords where bash reads them, settings as env and sudo read them.
      {"",
       {"*"},
       {},
       joined(joined(kKeywordsInPlace, kWrapperSettings),
              {{"time -p -- rm -rf /", kDeny, kRoot}, {"! time -p -- rm -rf /", kDeny, kRoot}})},
      {"/bin/sh", {"*"}, {}, joined(kKeywordsInPlace, kWrapperSettings)},
      {"",
       {"*"},
       {"rm *"},
       joined(joined(kKeywordsUnderDeny, kWrapperSettingsUnderLists),
              joined(rows_of(kTimedBuilds, kAllow), {{"! time -p -- rm x", kDeny}})),
       {"touch *"}},
      {"/bin/sh",
       {"*"},
       {"rm *"},
       joined(joined(kKeywordsUnderDeny, kWrapperSettingsUnderLists), rows_of(kTimedBuilds, kAsk)),
       {"touch *"}},
      // Each shell's own spellings, its every name, scripts that are no file.
      {"",
       {"*"},
       {"rm *"},
       joined(joined(kShellSpellings, new_shell_rows()), kScriptsNotFiles),
       {"touch *"}},
      {"/bin/sh", {"*"}, {"rm *"}, joined(kShellSpellings, new_shell_rows()), {"touch *"}},
      {"",
       {"*"},
       {},
       {{"csh --command 'rm -rf /'", kAsk},
        {"yash --cmdline 'chmod -R 777 /'", kAsk},
        {"zsh -Oc 'chown -R nobody /'", kAsk},
        {"bash -rcfile x -c 'rm -rf /'", kDeny, kRoot}}},
      {"", {"sh *", "echo *"}, {}, {{"sh <(echo rm -f victim)", kAsk}, {"sh x.sh", kAllow}}},
      // What a shell reads besides its words, in bash and sh sessions.
      {"", {"*"}, {"rm *"}, kUnseenText, {"touch *"}},
      {"", {"*"}, {}, kUnseenTextUnderBlocks},
      {"/bin/sh",
       {"*"},
       {"rm *"},
       {
           {"env BASH_ENV='$(rm -f victim)' bash -c :", kAsk},
           {"sh -c + 'touch pwn'", kAsk},
           {"ksh eval 'rm -f victim'", kAsk},
           {"sh -c 'cat <&1$#'", kAsk},
           {"cat <&$((10))", kAsk},
           {"bash -c 'time -o F touch pwn'", kAsk},
           {"env POSIXLY_CORRECT=1 bash -c 'time -v touch pwn'", kAsk},
           {"bash -c + 'rm -f victim'", kDeny},
           {"env ENV='$(rm -f victim)' sh -ic :", kAsk},
           {"env ENV='$(rm -f victim)' sh -o interactive -c :", kAsk},
           {"ksh93 exec rm -f victim", kAsk},
           {"command -v bash", kAllow},
           {"env ENV=production node app.js", kAllow},
           {"bash - ./x.sh", kAllow},
       },
       {"touch *"}},
      // The everyday forms under lists that name them.
      {"",
       {"env *", "sudo *", "time *", "make", "make *", "bash *", "sh *", "zsh *", "mksh *",
        "command *", "type *"},
       {"rm *"},
       {
           {"env ENV=production node app.js", kAllow},
           {"sudo ENV=prod npm test", kAllow},
           {"env POSIXLY_CORRECT=1 df -k", kAllow},
           {"env HOME=/tmp/h git status", kAllow},
           {"sudo apt-get install x", kAllow},
           {"time make", kAllow},
           {"time -p make", kAllow},
           {"bash ./x.sh arg", kAllow},
           {"bash - ./x.sh", kAllow},
           {"sh script.sh", kAllow},
           {"zsh script.zsh", kAllow},
           {"mksh script.sh", kAllow},
           {"command -v python3", kAllow},
           {"command -v bash", kAllow},
           {"type bash", kAllow},
           {"env BASH_ENV=x make", kAsk},
           {"time -v rm -f victim", Kind::Deny},
       },
       {"touch *"}},
      {"/bin/rzsh", {"*"}, {}, {{"ls -la", kAsk}}},
      {"/bin/mksh-static", {"*"}, {}, {{"ls -la", kAsk}}},
      // Descriptor paths only, and copies of what the command opened.
      {"", {"*"}, {}, kDescriptorWords},
      {"/bin/sh", {"*"}, {}, kDescriptorWords},
      {"",
       kEveryday,
       {},
       {{"git clone https://example.org/tools/fd", kAllow},
        {"ls fd/src", kAllow},
        {"grep -rn main src/fd/", kAllow}}},
      // Everyday commands under a named list and under «*».
      {"",
       {"git *", "grep *", "ls", "ls *", "cat *", "cd *", "make *", "timeout *", "nice *", "find *",
        "xargs *", "env *", "python3 *", "sed *", "head", "head *", "tail *"},
       {"rm *"},
       rows_of(kEverydayKeep, kAllow)},
      {"", {"*"}, {"rm *"}, rows_of(kEverydayKeep, kAllow)},
      {"/bin/sh", {"*"}, {"rm *"}, rows_of(kEverydayKeep, kAllow)},
      {"", {"*"}, {"rm *"}, joined(kDeniedProgram, kUnreadShells)},
      {"/bin/sh",
       {"*"},
       {"rm *"},
       joined(kUnreadShells,
              {
                  {"2>/dev/null rm -f victim", kAsk},
                  {"timeout 5 rm -f victim", kDeny},
                  {"echo victim | xargs rm", kAsk},
                  {"sh -c 'stdbuf -o0 rm -f victim'", kDeny},
              })},
      {"", {"*"}, {}, kApprovedProgram, {"rm *", "touch *"}},
      {"/bin/sh", {"*"}, {}, kApprovedProgram, {"rm *", "touch *"}},
      {"", {"ls *", "echo *"}, {"rm -rf *"}, kExamples},
      {"", {"echo *"}, {"*"}, {{"echo hi", kDeny, "Command matches deny rule: *"}}},
      {"", {}, {}, kBlockExamples},
      {"", {"*"}, {}, {{"eval ls", kAsk}, {"source env.sh", kAsk}, {"echo zsh", kAllow}}},
      // Shells whose grammar is not read: every command asks.
      {"/usr/bin/zsh", {"*"}, {}, {{"ls -la", kAsk}, {"echo hi", kAsk}}},
      {"/usr/bin/ksh", {"*"}, {}, {{"ls -la", kAsk}}},
      {"/usr/bin/fish", {"*"}, {"rm *"}, {{"ls -la", kAsk}, {"rm -f x", Kind::Deny}}},
  };
  for (const auto& table : tables) expect_verdicts(table);
}

// Names a shell may be given as its script, or bash as its start-up file, that
// reach a descriptor: descriptor 1 or 2 (given a copy of the input), or a
// relative name after a «cd» (a subshell's «cd /dev/fd» reaches its own). «{P}»
// stands for the payload.
const std::vector<std::string> kDescriptorScriptShapes = {
    "bash /dev/stdout 1<<<'{P}'",
    "echo '{P}' | bash /dev/stdout 1<&0",
    "echo '{P}' | sh /dev/stderr 2<&0",
    "echo '{P}' | dash //dev/./stderr 2<&0",
    "echo '{P}' | bash --rcfile /dev/stdout -ic : 1<&0",
    "cd / && bash dev/stdin <<<'{P}'",
    "cd /dev && bash stdin <<<'{P}'",
    "cd /dev && bash ./stdin <<<'{P}'",
    "cd /dev && bash --rcfile stdin -ic : <<<'{P}'",
    "cd /dev && bash -init-file ./stdin -ic : <<<'{P}'",
    "echo '{P}' | (cd /dev/fd && sh 0)",
    "echo '{P}' | (cd /proc/self/fd && bash ./0)",
    "echo '{P}' | (cd /dev/fd; sh 3 3<&0)",
    "echo '{P}' | (cd /dev/fd && sh /proc/self/cwd/0)",
    "echo '{P}' | (cd /proc/self/fd && bash ../cwd/0)",
    // Bash puts a directory in place of a leading «~+», «~-» or «~N» (the
    // working directory, the last one, one of the stack), and a descriptor
    // open on a descriptor folder is a folder of descriptors too.
    "echo '{P}' | (cd /dev/fd && bash ~+/0)",
    "(cd /dev/fd && cd / && sh ~-/0) <<<'{P}'",
    "echo '{P}' | (pushd /dev/fd; pushd /; bash ~1/./0)",
    "echo '{P}' | (cd /dev/fd && bash --rcfile ~+/0 -ic :)",
    // Bash expands a start-up file's tilde itself.
    "echo '{P}' | (cd /dev/fd && bash --rcfile \"~+/0\" -ic :)",
    "echo '{P}' | (cd /dev/fd && sh 3/0) 3</dev/fd",
    "echo '{P}' | (cd /dev/fd && bash ./3/3/0) 3</dev/fd",
    "cd / && echo '{P}' | sh dev/stdin",
    "cd /dev && echo '{P}' | sh -- ./stdin",
    "cd /dev/fd && sh 0 <<<'{P}'",
    "cd /dev && echo '{P}' | timeout 5 sh -e stdout 1<&0",
    "echo '{P}' | (cd /dev && busybox sh stdin)",
    "echo '{P}' | (cd /dev && zsh stdin)",
    "bash -c \"cd / && bash dev/stdin <<<'{P}'\"",
    "sh -c \"echo '{P}' | (cd /dev/fd && sh 0)\"",
};

// GNU time, which bash in posix mode runs for a «time» followed by a word
// starting with «-», reads its options with their quotes removed.
const std::vector<std::string> kQuotedTimeOptionShapes = {
    "time -p \"-v\" {P}",
    "time -p '-o' F {P}",
    "time -p \\-v {P}",
    "time -p $'-v' {P}",
    "time -p $'\\x2dv' {P}",
    "time -p \"-f\" %e {P}",
    "time -p \"--verbose\" {P}",
    "time -p \"\"-v {P}",
    "time -p '-q' -v {P}",
    "! time -p \"-v\" {P}",
    "bash --posix -c 'time -p \"-v\" {P}'",
    "bash -o posix -c \"time -p '-o' F {P}\"",
    "sh -c \"bash -posix -c 'time -p \\\\-v {P}'\"",
    // Bash's redirections stand aside: GNU time gets the words around them.
    "time -p 2>/dev/null -v {P}",
    "time -p >/dev/null \"-v\" {P}",
    "time -p 3<&- 2>&1 -o F {P}",
    "bash --posix -c 'time -p 2>/dev/null -v {P}'",
};

std::vector<Row> filled_rows(const std::vector<std::string>& shapes, std::string_view payload,
                             Kind kind, const std::string& message = {}) {
  std::vector<Row> rows;
  for (auto command : shapes) {
    for (auto at = command.find("{P}"); at != std::string::npos; at = command.find("{P}", at)) {
      command.replace(at, 3, payload);
      at += payload.size();
    }
    rows.push_back({std::move(command), kind, message});
  }
  return rows;
}

// What must keep its verdict: files whose names hold «stdin», «fd» or digits,
// descriptors 1 and 2 named where no shell reads them, and everyday forms of
// «time».
const std::vector<Row> kDescriptorNameKeep = {
    {"bash ./x.sh arg", kAllow},
    {"bash scripts/0-setup.sh", kAllow},
    {"sh script.sh", kAllow},
    {"sh ./configure", kAllow},
    {"bash ./x.sh < input.txt", kAllow},
    {"bash build/3", kAllow},
    {"bash 2024/run.sh", kAllow},
    {"bash ~/scripts/x.sh", kAllow},
    {"sh ~+/build.sh", kAllow},
    {"bash cwd/build.sh", kAllow},
    {"sh stdin.sh", kAllow},
    {"bash ./stdout.sh", kAllow},
    {"python3 stdin.py", kAllow},
    {"cat 0", kAllow},
    {"tee /dev/stderr", kAllow},
    {"make 2>&1 | tee /dev/stderr", kAllow},
    {"echo x | tee /dev/stdout", kAllow},
    {"cat fd/src/x", kAllow},
    {"ls stdin.txt", kAllow},
    {"cd /dev && ls stdin", kAllow},
    {"less README", kAllow},
    {"man ls", kAllow},
    {"env PAGER=cat git log", kAllow},
    {"time make", kAllow},
    {"time -p make", kAllow},
    {"time -v make", kAllow},
    {"time -p \"-v\" make", kAllow},
    {"time -p -- make", kAllow},
};

// Forms of «time» that run what they name under «*»: a program named «-v»,
// and make behind a redirection.
const std::vector<Row> kTimedUnderEverything = {{"time \"-v\" x", kAllow},
                                                {"time -p 2>/dev/null make", kAllow}};

TEST(ShellGrammarPolicy, NamesThatMayReachADescriptorAndQuotedTimeOptions) {
  const std::string removal = "rm -f victim";
  const std::string creation = "touch pwn";
  const std::string root_removal = "rm -rf /";
  const Table tables[] = {
      // D: everything but «rm»; R: «rm» and «touch» ask; B: «*» alone.
      {"", {"*"}, {"rm *"}, filled_rows(kDescriptorScriptShapes, removal, kAsk)},
      {"/bin/sh", {"*"}, {"rm *"}, filled_rows(kDescriptorScriptShapes, removal, kAsk)},
      {"", {"*"}, {}, filled_rows(kDescriptorScriptShapes, creation, kAsk), {"rm *", "touch *"}},
      {"/bin/sh",
       {"*"},
       {},
       filled_rows(kDescriptorScriptShapes, creation, kAsk),
       {"rm *", "touch *"}},
      {"", {"*"}, {}, filled_rows(kDescriptorScriptShapes, root_removal, kAsk)},
      {"/bin/sh", {"*"}, {}, filled_rows(kDescriptorScriptShapes, root_removal, kAsk)},
      {"", {"*"}, {"rm *"}, filled_rows(kQuotedTimeOptionShapes, removal, kAsk)},
      {"", {"*"}, {}, filled_rows(kQuotedTimeOptionShapes, creation, kAsk), {"rm *", "touch *"}},
      {"", {"*"}, {}, filled_rows(kQuotedTimeOptionShapes, root_removal, kDeny, kRoot)},
      // The same in nested bodies of a sh session.
      {"/bin/sh",
       {"*"},
       {"rm *"},
       {{"bash --posix -c 'time -p \"-v\" rm -f victim'", kAsk},
        {"bash -o posix -c \"time -p '-o' F touch pwn\"", kAsk},
        {"bash --posix -c 'time -p $'\\''-v'\\'' rm -rf /'", kDeny, kRoot}},
       {"touch *"}},
      // Keep, under D, under «*» alone and in a sh session. A quoted word right
      // after «time» is a program's name in bash's own reading, in any mode.
      {"", {"*"}, {"rm *"}, joined(kDescriptorNameKeep, kTimedUnderEverything)},
      {"", {"*"}, {}, joined(kDescriptorNameKeep, kTimedUnderEverything)},
      {"/bin/sh",
       {"*"},
       {"rm *"},
       {{"bash ./x.sh arg", kAllow},
        {"sh ./configure", kAllow},
        {"cat 0", kAllow},
        {"tee /dev/stderr", kAllow},
        {"cat fd/src/x", kAllow},
        {"ls stdin.txt", kAllow}}},
      // And under lists that name them.
      {"",
       {"bash *", "sh *", "python3 *", "cat *", "tee *", "make *", "ls *", "time *", "less *",
        "man *", "env *", "cd *", "echo *", "make"},
       {"rm *"},
       kDescriptorNameKeep},
  };
  for (const auto& table : tables) expect_verdicts(table);
}

}  // namespace
}  // namespace kavo::runtime
