#include "policy/grammar_reader.hpp"

#include <gtest/gtest.h>

#include "policy/policy_engine.hpp"
#include "policy/whole_reading.hpp"

namespace kavo::policy {
namespace {

using Kind = PolicyDecision::Kind;
using Commands = std::vector<std::string>;

struct Read {
  std::string command;
  Commands commands;
};

// What the reader takes apart, and the simple commands it hands to the globs.
TEST(GrammarReader, ReadsListsCompoundCommandsAndBodiesIntoSimpleCommands) {
  const Read cases[] = {
      {"ls -la", {"ls -la"}},
      {"ls -la && echo ok", {"ls -la", "echo ok"}},
      {"a; b & c || d | e |& f\ng", {"a", "b", "c", "d", "e", "f", "g"}},
      {"! time -p ls x; time -- ls", {"ls x", "ls"}},
      {"if test -f x; then cat x; elif true; then :; else echo no; fi",
       {"test -f x", "cat x", "true", ":", "echo no"}},
      {"while read_it; do step; done; until ok; do wait; done", {"read_it", "step", "ok", "wait"}},
      {"{ ls; echo x; } >/dev/null 2>&1 | (cat; wc -l)", {"ls", "echo x", "cat", "wc -l"}},
      {"echo $(ls) `whoami`", {"ls", "whoami", "echo $(ls) `whoami`"}},
      {"diff <(sort a) >(cat)", {"sort a", "cat", "diff <(sort a) >(cat)"}},
      {"[[ $# -gt 0x1f && -v a[1] && x == y* ]] && echo $$/$%",
       {"[[ $# -gt 0x1f && -v a[1] && x == y* ]]", "echo $$/$%"}},
      {"echo \"$(date) `id`\" $? $# $$ $! $- $((1 + 2)) $[3*4]",
       {"date", "id", "echo \"$(date) `id`\" $? $# $$ $! $- $((1 + 2)) $[3*4]"}},
      // Backtick bodies lose the backslashes their shell drops.
      {"echo \"`echo \\\"a\\\"`\"", {"echo \"a\"", "echo \"`echo \\\"a\\\"`\""}},
      {"cat <<EOT\nhello $(date)\nEOT\necho done", {"cat <<EOT", "date", "echo done"}},
      {"cat <<'EOT'\n$(rm x) $HOME\nEOT", {"cat <<'EOT'"}},
      {"cat <<-E 2>/dev/null\n\tx\n\tE", {"cat <<-E 2>/dev/null"}},
      // An unquoted body is joined at escaped line ends before it expands.
      {"cat <<E\n\\$(ls)\\\n$(rm x)\nE", {"cat <<E", "rm x"}},
      {"echo $(cat <<E\nx\nE\n)ok", {"cat <<E", "echo $(cat <<E\nx\nE\n)ok"}},
      {"bash -c 'ls; echo \"$(id)\"'",
       {"bash -c 'ls; echo \"$(id)\"'", "ls", "id", "echo \"$(id)\""}},
      {"sudo -u me sh -ec \"cat x\"", {"sudo -u me sh -ec \"cat x\"", "cat x"}},
      {"bash -m -c 'rm -f victim'", {"bash -m -c 'rm -f victim'", "rm -f victim"}},
      {"find . -name x -exec cat {} \\; ; echo {a,b} {1..3} 'a b' $'c\\'d' $\"e\"",
       {"find . -name x -exec cat {} \\;", "echo {a,b} {1..3} 'a b' $'c\\'d' $\"e\""}},
      {"make CC=gcc 2>&1 | head -5; ls --color=auto; git log --format=%h",
       {"make CC=gcc 2>&1", "head -5", "ls --color=auto", "git log --format=%h"}},
      {"[ -d out ] || mkdir out; [ a != b ]", {"[ -d out ]", "mkdir out", "[ a != b ]"}},
      {"test -v HOME && [ -R 'a[12]' ]", {"test -v HOME", "[ -R 'a[12]' ]"}},
      {"command ls; builtin echo x; printf '%s\\n' a",
       {"command ls", "builtin echo x", "printf '%s\\n' a"}},
      {"cat < in.txt 3<>f <&3 >&- >| g &>> h <<< \"w\" 2<&-",
       {"cat < in.txt 3<>f <&3 >&- >| g &>> h <<< \"w\" 2<&-"}},
      // The session's shell runs without history expansion and line editing.
      {"echo !! \"!x\" hi!x $((!0)) x\x15y\n^a^b", {"echo !! \"!x\" hi!x $((!0)) x\x15y", "^a^b"}},
      {"  \n", {}},
  };
  for (const auto& c : cases) {
    const auto reading = read_grammar(c.command);
    EXPECT_FALSE(reading.outside) << c.command;
    EXPECT_EQ(reading.commands, c.commands) << c.command;
  }
}

// The grammar's negative: one row per construct of bash's grammar that the
// reader does not read, each of which must ask.
TEST(GrammarReader, EverythingElseIsOutside) {
  const std::string outside[] = {
      // assignments, in every place before the program
      "X=1 ls",
      "X+=1",
      "a[$(id)]=1 ls",
      "a=() b=(1 2)",
      "2>/dev/null X=1 ls",
      // descriptor variables
      "echo {a['$(touch pwn)']}</dev/null",
      "echo {PATH}</dev/null",
      "cat {fd}>x",
      "ls {v}&>x",
      // reserved words not taken apart, and closers out of place
      "case x in (x) rm -f v;; esac",
      "for PROMPT_COMMAND in x; do echo x; done",
      "select PS1 in x; do echo; done",
      "coproc { rm -f v; }",
      "function f { ls; }",
      "f () { ls; }",
      "in x",
      "esac",
      "[[ ( -n x ) ]]",
      "[[ a[$(id)] -eq 1 ]]",
      "[[ 1 -lt x ]]",
      "[[ -v a[i] ]]",
      "[[ -n x\n]]",
      "]]",
      "(( x = 1 ))",
      "fi",
      "then ls",
      "done",
      "} ls",
      "do ls",
      "ls | ! cat",
      "ls | time cat",
      // syntax bash refuses, where an interactive shell would read on below
      "; ls",
      "ls ;; ls",
      "ls;&",
      "ls && ",
      "ls |",
      "ls && && ls",
      "()",
      "{ ls }",
      "if ls; fi",
      "while ls; done",
      "ls )",
      "( ls",
      "echo a(b)",
      "ls & ; ls",
      // expansions bash performs that no glob sees
      "echo $HOME",
      "echo ${x}",
      "echo $1",
      "echo $0",
      "echo $@",
      "echo $*",
      "echo $_",
      "echo \"$x\"",
      "echo $((x + 1))",
      "echo $[a]",
      "echo $((x1))",
      "echo $[ $(id) ]",
      "echo $(('1'))",
      "echo @(a|b)",
      "!(ls)",
      "ls !(x)",
      // program words bash only learns when it runs
      "$(echo eval) x",
      "`echo eval` x",
      "{eval,x}",
      "e?al x",
      "e*l x",
      "[e]val x",
      "$'\\x65val' x",
      "$((1)) x",
      "$[1] x",
      "\"$?\" x",
      // builtins that assign, change tables or run text
      "eval ls",
      "source env.sh",
      ". env.sh",
      "'eval' ls",
      "\\eval ls",
      "command eval ls",
      "builtin export A=1",
      "exec",
      "exec >log",
      "exec cat f",
      "command exec cat f",
      "echo x 3<&0-",
      "cat 1>&2-",
      "printf -v PS1 x",
      "wait -p v",
      "read x",
      "test -v 'a[$(id)]'",
      "[ -R \"a[i]\" ]",
      "test -v",
      "test -v a[*]",
      "declare a",
      "export A",
      "set -x",
      "trap 'ls' EXIT",
      "alias ls=rm",
      "hash -p /bin/rm ls",
      "shopt -s extglob",
      "unset PATH",
      "let x=1",
      "mapfile a",
      "fc -s",
      "jobs -x ls",
      "enable -n test",
      "history -s x",
      "umask 0",
      "ulimit -n 1",
      // comments, and characters outside the word set
      "ls # x",
      "#ls",
      "ls\rx",
      "ls \x01",
      "ls \x7f",
      "ls\\",
      "echo 'open",
      "echo \"open",
      "echo `open",
      "echo $(open",
      "echo $'open",
      // here-documents bash reads otherwise or not at all
      "cat <<E",
      "cat <<E\nbody",
      "cat <<$x\nx\n$x",
      "cat <<E\n$HOME\nE",
      "cat <<E\n${x}\nE",
      "cat <<E $(echo\n)\nx\nE",
      "cat <<E 'a\nb'\nx\nE",
      "{ cat <<E; }\nx\nE",
      "cat <<E; echo \"a\nE\nb\"",
      // copies of a descriptor above 2 the command did not open: the session's
      // shell may hold its own input there
      "cat <&10",
      "cat 0<&3",
      "0<&3 cat",
      "cat 0>&10",
      "ls 2>&\"3\"",
      "ls 3<f; cat <&3",
      "{ cat <&3; } 3<f",
      // nested shells whose command string the reader cannot take as written
      "bash -c \"$(cat x)\"",
      "sh $opts",
      "bash -c 'echo $HOME'",
      "bash -c 'case x in *) ls;; esac'",
      "bash -c \"echo \\`touch pwn\\`\" ; bash -c 'X=1 ls'",
  };
  for (const auto& command : outside) {
    const auto reading = read_grammar(command);
    EXPECT_TRUE(reading.outside) << command;
    EXPECT_TRUE(reading.commands.empty()) << command;
  }
}

// Bash and dash drop a backslash and the line end after it before they read
// on, outside single quotes: what follows is read as joined to what came before.
TEST(GrammarReader, ReadsEscapedLineEndsAsJoined) {
  const Read cases[] = {
      {"echo \"$\\\n(touch pwn)\"", {"touch pwn", "echo \"$\\\n(touch pwn)\""}},
      {"echo $\\\n\\\n(touch pwn)", {"touch pwn", "echo $\\\n\\\n(touch pwn)"}},
      {"bash -c 'echo \"$\\\n(touch pwn)\"'",
       {"bash -c 'echo \"$\\\n(touch pwn)\"'", "touch pwn", "echo \"$\\\n(touch pwn)\""}},
      {"ls &\\\n& cat x |\\\n| wc", {"ls", "cat x", "wc"}},
      {"i\\\nf true; th\\\nen ls; fi", {"true", "ls"}},
      {"ls &\\\n>/dev/null", {"ls &\\\n>/dev/null"}},
      // Single quotes and «$'…'» keep them as text.
      {"echo '$\\\n(touch pwn)' $'\\\n(x)'", {"echo '$\\\n(touch pwn)' $'\\\n(x)'"}},
  };
  for (const auto& c : cases) {
    const auto reading = read_grammar(c.command);
    EXPECT_FALSE(reading.outside) << c.command;
    EXPECT_EQ(reading.commands, c.commands) << c.command;
  }
  for (const std::string outside :
       {"echo \"$\\\nHOME\"", "echo $\\\n{HOME}", "echo $\\\n1", "echo $(\\\n(touch pwn))",
        "[[ -f x &\\\n& -f y ]]", "cat <<E \\\nx\nE\nE"}) {
    EXPECT_TRUE(read_grammar(outside).outside) << outside;
  }
  // Dash joins them too: «&\⏎>» is the «&>» it does not read.
  EXPECT_TRUE(read_grammar("ls &\\\n>/dev/null", ShellGrammar::Shared).outside);
}

// Dash reads these otherwise than bash, or not at all: outside where dash
// runs the command, read where bash does.
TEST(GrammarReader, TheSharedGrammarLeavesWhatOnlyBashReadsOutside) {
  const std::string bash_only[] = {
      "ls &>/dev/null rm x",
      "ls &>>x",
      "ls |& cat",
      "ls >&x",
      "cat <&x",
      "cat <<<w",
      "echo $'\\''",
      "echo $\"a\"",
      "cat <(ls)",
      "ls >(cat)",
      "[[ -f x ]]",
      "time ls",
      "time -p ls",
      "! ! ls",
      "ls 10>x",
      "ls 13>x 2>&13",
      "echo $[1]",
      "echo $((16#ff))",
      "echo $((2**3))",
      "echo $((1,2))",
      "echo $((1 + $[2]))",
      "builtin ls",
      "pushd x",
      "'declare' -p",
  };
  for (const auto& command : bash_only) {
    EXPECT_FALSE(read_grammar(command, ShellGrammar::Bash).outside) << command;
    EXPECT_TRUE(read_grammar(command, ShellGrammar::Shared).outside) << command;
  }
  const std::string shared[] = {
      "ls 2>&1 >/dev/null <&0 3>&- 4<>f >|g | cat",
      "3<f cat <&3 4>g 2>&4",
      "! ls && { cat x; } || (ls)",
      "echo $((0x1f + 010 * (2 - 1))) $? $- \"$(ls)\" `ls`",
      "cat <<-E\n\tx $(ls)\n\tE",
      "echo {a,b} {1..3} a\\ b",
      "bash -c 'ls &>/dev/null'",
      "if ls; then :; fi",
  };
  for (const auto& command : shared) {
    EXPECT_FALSE(read_grammar(command, ShellGrammar::Shared).outside) << command;
    EXPECT_EQ(read_grammar(command, ShellGrammar::Shared).commands,
              read_grammar(command, ShellGrammar::Bash).commands)
        << command;
  }
  EXPECT_TRUE(read_grammar("ls", ShellGrammar::None).outside);
  EXPECT_TRUE(read_grammar("zsh -c ls; ksh -c ls").outside);
  // A body is read by its own shell's grammar, whichever shell runs the command.
  EXPECT_TRUE(read_grammar("bash -c 'dash -c \"ls&>x\"'", ShellGrammar::Bash).outside);
}

TEST(GrammarReader, NestingBeyondTheLimitIsOutside) {
  std::string nested = "ls";
  for (int i = 0; i < 9; ++i) nested = "echo $(" + nested + ")";
  EXPECT_FALSE(read_grammar(nested).outside);
  EXPECT_TRUE(read_grammar("echo $(" + nested + ")").outside);
  std::string shells = "ls";
  for (int i = 0; i < 12; ++i)
    shells = "bash -c " + std::string(i % 2 ? "\"" : "'") + shells + (i % 2 ? "\"" : "'");
  EXPECT_TRUE(read_grammar(shells).outside);
}

PolicyEngine grammar_engine(std::vector<std::string> allow, std::vector<std::string> deny = {},
                            std::vector<std::string> require_approval = {}) {
  return PolicyEngine(config::PolicyConfig{.enabled = true,
                                           .allow = std::move(allow),
                                           .deny = std::move(deny),
                                           .require_approval = std::move(require_approval)});
}

// Commands users run today under the globs they write stay allowed.
TEST(GrammarReader, KeepsEverydayCommandsAllowed) {
  const auto policy =
      grammar_engine({"git *", "ls *", "cat *", "grep *", "head *", "python3 *", "mkdir *",
                      "test *", "[ *", "printf *", "echo *", "find *", "make *"});
  const std::string keep[] = {
      "ls -la",
      "grep -rn foo src | head -5",
      "cat <<EOT\nhello\nEOT",
      "test -f x && cat x",
      "[ -d out ] || mkdir out",
      "printf '%s\\n' a b",
      "git status && git diff",
      "cat a.txt | grep -c x",
      "python3 -m pytest -q",
      "ls *.txt",
      "echo 'a b' \"c\"",
      "mkdir -p out/x && ls out",
      "ls 2>/dev/null",
      "make 2>&1 | head -5",
      "cat < in.txt",
      "make CC=gcc",
      "ls --color=auto",
      "git log --format=%h",
      "find . -name x -exec cat {} \\;",
      "echo {a,b}",
      "echo {1..3}",
      "echo '$(rm -rf /tmp)'",
      "echo '$HOME'",
      "echo $?",
      "LS -LA",
      "ls -la && echo ok",
      "echo 'BROADCAST_DISABLED: would have sent \xe2\x86\x92 hello'",
  };
  for (const auto& command : keep) {
    EXPECT_EQ(policy_check(policy, command).kind, Kind::Allow) << command;
  }
}

// Where the reading sees more than the segments: the read command meets the
// globs, a denied program stays denied.
TEST(GrammarReader, ReadCommandsMeetTheGlobs) {
  const auto everything = grammar_engine({"*"}, {"rm *"});
  EXPECT_EQ(policy_check(everything, "coproc { rm -f victim; }").kind, Kind::RequireApproval);
  EXPECT_EQ(policy_check(everything, "case x in (x) rm -f victim;; esac").kind,
            Kind::RequireApproval);
  EXPECT_EQ(policy_check(everything, "PROMPT_COMMAND='touch pwn'").kind, Kind::RequireApproval);
  EXPECT_EQ(policy_check(everything, "bash -m -c 'rm -f victim'").kind, Kind::Deny);
  EXPECT_EQ(policy_check(everything, "echo ok").kind, Kind::Allow);

  const auto echo_only = grammar_engine({"echo *", "bash -c *"}, {}, {"echo secret*"});
  EXPECT_EQ(policy_check(echo_only, "bash -c 'echo a; touch pwn'").kind, Kind::RequireApproval);
  EXPECT_EQ(policy_check(echo_only, "bash -c \"echo \\`touch pwn\\`\"").kind,
            Kind::RequireApproval);
  EXPECT_EQ(policy_check(echo_only, "bash -c 'echo a && echo b'").kind, Kind::Allow);
  EXPECT_EQ(policy_check(echo_only, "echo x; { echo secret; }").kind, Kind::RequireApproval);
  EXPECT_EQ(policy_check(echo_only, "echo {a['$(touch pwn)']}</dev/null").kind,
            Kind::RequireApproval);
}

// A deny glob that only the reading meets asks; refusals stay the segments'.
TEST(GrammarReader, ADenyGlobOnlyTheReadingMeetsAsks) {
  const auto everything = grammar_engine({"*"}, {"rm *"});
  EXPECT_EQ(judge_whole_reading(everything, "ls\nrm x").kind, Kind::RequireApproval);
  // However bash is made to spell the program.
  for (const std::string spelled :
       {"'rm' x", "r\\m x", "$'\\x72m' x", "\"r\"'m' x", "command -p 'rm' x",
        "builtin command -- \\rm x", "exec -- r''m x", "exec -a x 'rm' y", "time -p -- rm x",
        "ls; (\\rm x)", "bash -c \"'rm' x\""}) {
    EXPECT_EQ(judge_whole_reading(everything, spelled).kind, Kind::RequireApproval) << spelled;
  }
  EXPECT_EQ(judge_whole_reading(everything, "if ls; then echo rm x; fi").kind, Kind::Allow);
  EXPECT_EQ(judge_whole_reading(everything, "case x in x) ls;; esac").kind, Kind::RequireApproval);
  EXPECT_EQ(judge_whole_reading(grammar_engine({"*"}, {}, {"ls *"}), "echo; ls -l").kind,
            Kind::RequireApproval);
}

}  // namespace
}  // namespace kavo::policy
