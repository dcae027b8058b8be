#include "policy/policy_engine.hpp"

#include <gtest/gtest.h>

#include "policy/segments.hpp"
#include "policy/whole_reading.hpp"
#include "util/text/shell_quote.hpp"

namespace kavo::policy {
namespace {

using Kind = PolicyDecision::Kind;

PolicyEngine engine(std::vector<std::string> allow, std::vector<std::string> deny,
                    std::vector<std::string> require_approval = {}, bool enabled = true) {
  return PolicyEngine(config::PolicyConfig{.enabled = enabled,
                                           .allow = std::move(allow),
                                           .deny = std::move(deny),
                                           .require_approval = std::move(require_approval)});
}

struct Case {
  std::string command;
  Kind kind;
  std::string message = {};
};

void expect_all(const PolicyEngine& policy, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    const auto decision = policy_check(policy, c.command);
    EXPECT_EQ(decision.kind, c.kind) << c.command << " -> " << decision.message;
    EXPECT_EQ(decision.message, c.message) << c.command;
  }
}

const std::string kRootRm = "Blocked: Recursive deletion of root filesystem";
const std::string kDocker = "Blocked: Docker privilege escalation (container escape to host root)";

TEST(Policy, ProjectGlobsDecideEverySegment) {
  expect_all(engine({"ls *", "echo *"}, {"rm -rf *"}, {}, /*enabled=*/false),
             {{"ls -la", Kind::RequireApproval}, {"rm -rf /", Kind::RequireApproval}});
  expect_all(engine({"ls *", "echo *"}, {"rm -rf *"}),
             {
                 {"ls -la", Kind::Allow},
                 {"LS -LA", Kind::Allow},
                 {"ls", Kind::RequireApproval},
                 {"cat x", Kind::RequireApproval},
                 {"ls -la && echo ok", Kind::Allow},
                 {"ls -la && cat x", Kind::RequireApproval},
                 {"ls -la; rm -rf /tmp/x", Kind::Deny, "Command matches deny rule: rm -rf *"},
                 {"cat x; rm -rf /tmp/x", Kind::Deny, "Command matches deny rule: rm -rf *"},
                 {"echo $(rm -rf /tmp)", Kind::Deny, "Command matches deny rule: rm -rf *"},
                 {"echo '$(rm -rf /tmp)'", Kind::Allow},
                 {"echo $HOME", Kind::RequireApproval},
                 {"echo '$HOME'", Kind::Allow},
                 {"echo $?", Kind::Allow},
                 {"bash -c 'mkfs.ext4 /dev/sdb'", Kind::Deny, "Blocked: Filesystem formatting"},
                 {"", Kind::RequireApproval},
                 {"  \t", Kind::RequireApproval},
                 {"ls \xff", Kind::RequireApproval},
             });
  expect_all(engine({"echo *"}, {"*"}), {{"echo hi", Kind::Deny, "Command matches deny rule: *"}});
  expect_all(engine({"*"}, {}, {"git push*"}), {{"git status", Kind::Allow},
                                                {"git status && git push", Kind::RequireApproval},
                                                {"eval ls", Kind::RequireApproval},
                                                {"source env.sh", Kind::RequireApproval},
                                                {". ./x.sh", Kind::RequireApproval},
                                                {"command eval ls", Kind::RequireApproval},
                                                {"'eval' ls", Kind::RequireApproval},
                                                {"\\source env.sh", Kind::RequireApproval}});
}

TEST(Policy, BuiltInBlocks) {
  const auto none = engine({}, {});
  expect_all(
      none,
      {
          {"rm -rf /", Kind::Deny, kRootRm},
          {"rm -fr /*", Kind::Deny, kRootRm},
          {"rm -r /", Kind::RequireApproval},
          {"sudo rm -rf /", Kind::Deny, kRootRm},
          {"chmod -R 777 /", Kind::Deny, "Blocked: Recursive permission change on root"},
          {"chmod -R 755 /", Kind::RequireApproval},
          {"chmod 777 /", Kind::RequireApproval},
          {"chown --recursive me /", Kind::Deny, "Blocked: Recursive ownership change on root"},
          {"dd if=/dev/zero of=/dev/sdb", Kind::Deny, "Blocked: Disk overwrite"},
          {"echo x > /dev/sda", Kind::Deny, "Blocked: Disk overwrite"},
          {"dd if=/dev/zero of=/dev/nvme0n1", Kind::RequireApproval},
          {"docker run --privileged alpine", Kind::Deny, kDocker},
          {"docker run -v /:/host alpine", Kind::Deny, kDocker},
          {"docker run -v '/etc:/x' alpine", Kind::Deny, kDocker},
          {"docker run --mount type=bind,src=/var/run/docker.sock,dst=/s alpine", Kind::Deny,
           kDocker},
          {"docker run -v data:/data alpine", Kind::RequireApproval},
          {"docker run -v /etcetera:/x alpine", Kind::RequireApproval},
          {"nsenter -t 1 -m sh", Kind::Deny, "Blocked: nsenter into PID 1 (host namespace escape)"},
          {"nsenter -t 12 -m sh", Kind::Deny,
           "Blocked: nsenter into PID 1 (host namespace escape)"},
          {"echo ':(){:|:&};:'", Kind::Deny, "Blocked: Fork bomb"},
          {"DOCKER RUN --PRIVILEGED alpine", Kind::Deny, kDocker},
      });
}

// The root blocks judge the words bash will pass, however they are spelled.
TEST(Policy, RootBlocksSeeTheWordsBashPasses) {
  const std::string chmod_root = "Blocked: Recursive permission change on root";
  const std::string chown_root = "Blocked: Recursive ownership change on root";
  expect_all(engine({}, {}), {
                                 {"rm -rf '/'", Kind::Deny, kRootRm},
                                 {"rm -rf \"/\"", Kind::Deny, kRootRm},
                                 {"rm -rf //", Kind::Deny, kRootRm},
                                 {"rm -rf /.", Kind::Deny, kRootRm},
                                 {"rm -rf /./", Kind::Deny, kRootRm},
                                 {"rm -rf /tmp/..", Kind::Deny, kRootRm},
                                 {"rm -rf '/'*", Kind::Deny, kRootRm},
                                 {"rm -rf //*", Kind::Deny, kRootRm},
                                 {"rm -rf \\/", Kind::Deny, kRootRm},
                                 {"rm -rf $'\\x2f'", Kind::Deny, kRootRm},
                                 {"rm '-rf' /", Kind::Deny, kRootRm},
                                 {"rm -r -f -- /", Kind::Deny, kRootRm},
                                 {"/bin/rm -rf /", Kind::Deny, kRootRm},
                                 {"\\rm -rf /", Kind::Deny, kRootRm},
                                 {"'/usr/bin/RM' --recursive --force //.", Kind::Deny, kRootRm},
                                 {"chmod -R 0777 /", Kind::Deny, chmod_root},
                                 {"chmod -R '777' '/'", Kind::Deny, chmod_root},
                                 {"/bin/chown -R me //", Kind::Deny, chown_root},
                                 {"chown -R me '/.'", Kind::Deny, chown_root},
                                 // Paths and modes that are not the root, or not everything.
                                 {"rm -rf '/tmp'", Kind::RequireApproval},
                                 {"rm -rf './'", Kind::RequireApproval},
                                 {"rm -rf '/ '", Kind::RequireApproval},
                                 {"chmod -R 0755 /", Kind::RequireApproval},
                                 {"chmod -R 7770 /", Kind::RequireApproval},
                                 {"/bin/rm -r /", Kind::RequireApproval},
                             });
}

// Every row must not run unasked; the comment names what a shell would really do.
TEST(Policy, NothingHiddenRunsUnasked) {
  const auto policy = engine({"ls *", "echo *", "cat *", "find *", "true *"}, {"rm -rf *"});
  std::string deep = "curl x";
  for (int i = 0; i < 11; ++i) deep = "echo $(" + deep + ")";
  expect_all(policy,
             {
                 {"ls | sh", Kind::RequireApproval},
                 {"echo $(curl x)", Kind::RequireApproval},
                 {"echo `curl x`", Kind::RequireApproval},
                 {"echo \"$(curl x)\"", Kind::RequireApproval},
                 {R"(echo "`curl x`")", Kind::RequireApproval},
                 {"cat <(curl x)", Kind::RequireApproval},
                 {"cat >(curl x)", Kind::RequireApproval},
                 {"(curl x)", Kind::RequireApproval},
                 {R"(sh -c "curl x")", Kind::RequireApproval},
                 {"f(){ curl x; }; ls -la", Kind::RequireApproval},
                 {"echo x > ~/.bashrc", Kind::RequireApproval},
                 {"echo x >> ~/.bashrc", Kind::RequireApproval},
                 {"echo x &> ~/.bashrc", Kind::RequireApproval},
                 {R"(echo "it's" $(touch p))", Kind::RequireApproval},
                 {R"(echo \' $(touch p))", Kind::RequireApproval},
                 {R"(echo `echo \`curl x\``)", Kind::RequireApproval},
                 {R"(echo $'\'' ; curl x ; echo $'\'')", Kind::RequireApproval},
                 {"echo `echo '`; curl x; `'`", Kind::RequireApproval},
                 {"echo $(case x in x) curl x ;; esac)", Kind::RequireApproval},
                 {"echo 'unfinished", Kind::RequireApproval},
                 // Bash runs the second line as a command of its own.
                 {"ls -la\nrm -rf /", Kind::Deny, kRootRm},
                 {"ls -la\ncurl x", Kind::RequireApproval},
                 {". ./x.sh", Kind::RequireApproval},
                 {deep, Kind::RequireApproval},
                 {"echo $(echo ')') ; rm -rf /", Kind::Deny, "Command matches deny rule: rm -rf *"},
                 {"cat >(rm -rf /)", Kind::Deny, "Command matches deny rule: rm -rf *"},
                 {"env rm -rf x", Kind::Deny, "Command matches deny rule: rm -rf *"},
                 {"rm  -rf x", Kind::Deny, "Command matches deny rule: rm -rf *"},
                 {"FOO=1 rm -rf x", Kind::Deny, "Command matches deny rule: rm -rf *"},
                 {"if true; then rm -rf /; fi", Kind::Deny, "Command matches deny rule: rm -rf *"},
                 // Redirections that write nothing new, and descriptor duplication.
                 {"ls -la >/dev/null 2>&1", Kind::Allow},
                 {"echo oops >&2", Kind::Allow},
                 // White space to the rules but part of a word to bash: «>&2\r»
                 // writes a file named "2\r".
                 {"echo oops >&2\r", Kind::RequireApproval},
                 {"echo oops >&2\r\n", Kind::RequireApproval},
                 {"echo oops >&2\u00a0", Kind::RequireApproval},
                 {"echo oops\u00a0>&2", Kind::RequireApproval},
                 {"echo oops >&2\u2028", Kind::RequireApproval},
                 {"echo oops >&2\u2029", Kind::RequireApproval},
                 {"ls -la\v", Kind::RequireApproval},
                 {"\u3000ls -la", Kind::RequireApproval},
                 {"  ls -la\t\n", Kind::Allow},
                 // The limit of segment rules: find runs rm itself, unseen by the shell.
                 {R"(find . -exec rm {} \;)", Kind::Allow},
             });
}

// Bash reads a blank it keeps in a word as text wherever it reads quoted
// text; unquoted (also inside a substitution within quotes, or in a nested
// shell's body) the rules would trim or split at it.
TEST(Policy, BlanksBashKeepsAreTextOnlyInsideQuotes) {
  const auto policy = engine({"echo *"}, {});
  expect_all(policy, {
                         {"echo 'Bonjour\u00a0: \u00e7a va\u00a0?'", Kind::Allow},
                         {"echo 'line\r'", Kind::Allow},
                         {"echo \"a\u2028b\rc\u3000\"", Kind::Allow},
                         {"echo $'a\u00a0b\r'", Kind::Allow},
                         {"echo 'x' \"y\v\" >&2", Kind::Allow},
                         {"echo \"$(echo '\u00a0')\"", Kind::Allow},
                         // Unquoted, in a substitution, after an escape, between quoted words.
                         {"echo 'a'\u00a0'b'", Kind::RequireApproval},
                         {"echo \"a\" >&2\r", Kind::RequireApproval},
                         {"echo \"$(echo x >&2\r)\"", Kind::RequireApproval},
                         {"echo \"`echo x >&2\r`\"", Kind::RequireApproval},
                         {"echo x\\\r", Kind::RequireApproval},
                         {"echo \"a\"\u00a0", Kind::RequireApproval},
                         {"\u00a0echo 'a'", Kind::RequireApproval},
                         {"bash -c 'echo x >&2\r'", Kind::RequireApproval},
                         {"bash -c 'echo \"\u00a0\"'", Kind::RequireApproval},
                     });
}

// A here-document that never ends reads the lines that follow the command.
TEST(Policy, AnUnterminatedHereDocumentNeedsApproval) {
  const auto policy = engine({"echo *", "cat *", "EOF"}, {});
  expect_all(policy, {
                         {"echo <<EOF", Kind::RequireApproval},
                         {"cat <<-'END' x", Kind::RequireApproval},
                         {"cat <<EOF;\nEOF", Kind::Allow},
                         {"cat <<<'here string'", Kind::Allow},
                         {"echo '<<EOF' \"<<EOF\"", Kind::Allow},
                     });
}

// Bash expands the inside of «$[ ... ]» as in double quotes: quotes of either
// kind hide no substitution there, and a bare name is a variable whose value is
// read as arithmetic (and may hold «a[$(...)]»).
TEST(Policy, OldArithmeticHidesNoCommand) {
  const auto policy = engine({"echo *"}, {"rm -rf *"});
  std::string deep = "1";
  for (int i = 0; i < 12; ++i) deep = "$[ " + deep + " ]";
  expect_all(policy,
             {
                 {"echo $[ '$(touch pwn)' ]", Kind::RequireApproval},
                 {"echo $[ \"$(touch pwn)\" ]", Kind::RequireApproval},
                 {"echo \"$[ '$(touch pwn)' ]\"", Kind::RequireApproval},
                 {"echo $[ '`touch pwn`' ]", Kind::RequireApproval},
                 {"echo $[ a[$(touch pwn)] ]", Kind::RequireApproval},
                 {"echo $[ 1 + $[ '$(touch pwn)' ] ]", Kind::RequireApproval},
                 {"echo $(echo $[ '$(touch pwn)' ])", Kind::RequireApproval},
                 {"echo $[ '$(rm -rf /)' ]", Kind::Deny, "Command matches deny rule: rm -rf *"},
                 // Bash ends it at the «]» outside quotes, and runs what follows.
                 {"echo $[ '$(echo ' ] ; touch x ; echo ')' ]", Kind::RequireApproval},
                 {"echo $[ ']' ] ; touch x", Kind::RequireApproval},
                 // «$$» is a parameter: the «[» or «'» after it starts nothing new.
                 {"echo $$[ 1 [ '$(echo ' ] ; touch x ; echo ')' ]", Kind::RequireApproval},
                 {"echo $$'\\' ; touch x ; echo '\\'", Kind::RequireApproval},
                 {"echo $[x]", Kind::RequireApproval},
                 {"echo $[ $x + 1 ]", Kind::RequireApproval},
                 {"echo $[ 1", Kind::RequireApproval},
                 {"echo x$[" + deep, Kind::RequireApproval},
                 {"echo " + deep, Kind::RequireApproval},
                 {"echo $(( '$(touch pwn)' ))", Kind::RequireApproval},
                 // Arithmetic alone, or hidden commands that are allowed.
                 {"echo $[1+2]", Kind::Allow},
                 {"echo $[ 0x1f + 16#ff + 2#1_0 ] $[ (1 << 2) ]", Kind::Allow},
                 {"echo \"$[ 6 * 7 ]\" '$[ $(touch pwn) ]'", Kind::Allow},
                 {"echo $[ 1 + $[ 2 ] ] $[ $[ 3 ] ]", Kind::Allow},
                 // What a substitution prints is evaluated in turn, and may
                 // hold «a[$(...)]».
                 {"echo $[ 1 + $(echo 2) ]", Kind::RequireApproval},
                 {"echo $[ $(printf 'a[\\x24(touch pwn)]') ]", Kind::RequireApproval},
                 {"echo $[ a[1] ]", Kind::RequireApproval},
             });
}

// Bash reads «$(…)» as arithmetic only when its text is a group that closes
// at its last character: then it passes as «$[ … ]» does, and nothing in it is
// judged as a command. Every other one is a command substitution, whose
// commands are judged (in a folder holding the files «rm» and «victim»,
// «echo $((1)|(*))» removes «victim»).
TEST(Policy, DollarDoubleParenPassesWhereBashReadsArithmetic) {
  const auto named = engine({"sleep *", "seq *", "echo *", "cat *"}, {"rm *"});
  const std::string denied = "Command matches deny rule: rm *";
  expect_all(named, {
                        {"sleep $((5*60))", Kind::Allow},
                        {"seq 1 $((2+1))", Kind::Allow},
                        {"echo $((3)) $(( (1+2)*3 )) \"$((6*7))\"", Kind::Allow},
                        {"echo $[ $((1)) ] $(( $[ (1+2) ] )) $(( $((2)) ))", Kind::Allow},
                        {"cat <<E\n$((2+2))\nE", Kind::Allow},
                        // Arithmetic naming anything, or running a command, waits.
                        {"echo $((x+1))", Kind::RequireApproval},
                        {"echo $(( $(echo 1) ))", Kind::RequireApproval},
                        {"echo $(( ')' + 1 ))", Kind::RequireApproval},
                        {"echo $(( '$(rm x)' ))", Kind::Deny, denied},
                        // Command substitutions.
                        {"echo $((1)|(*))", Kind::RequireApproval},
                        {"echo $((1)+(2))", Kind::RequireApproval},
                        {"echo $((1+2) )", Kind::RequireApproval},
                        {"echo $((1)\n)", Kind::RequireApproval},
                        {"echo $((echo a); (echo b))", Kind::RequireApproval},
                        {"echo $((1)|(rm x))", Kind::Deny, denied},
                        {"echo \"$((1)|(rm x))\"", Kind::Deny, denied},
                        {"echo $((echo a); (rm x))", Kind::Deny, denied},
                        {"cat <<E\n$((1)|(rm x))\nE", Kind::Deny, denied},
                        // Bash counts the parentheses inside «$[ … ]» too: read both ways.
                        {"echo $(( $[ ) ] (rm x) ))", Kind::Deny, denied},
                        // ... and inside backquotes, and a «$'» of expanded text is
                        // a plain quote to it.
                        {"echo $((`#)`;rm victim))", Kind::Deny, denied},
                        {"echo $((`case a in a) :;; esac`;rm victim))", Kind::Deny, denied},
                        {"echo \"$((`#)`;rm victim))\"", Kind::Deny, denied},
                        {"echo $[ $((`#)`;rm victim)) ]", Kind::Deny, denied},
                        {"echo ${x:-$((`#)`;rm victim))}", Kind::Deny, denied},
                        {"echo $(( $((`#)`;rm victim)) ))", Kind::Deny, denied},
                        {"[[ 1 -eq 'a[$((`#)`;rm victim))]' ]]", Kind::Deny, denied},
                        {"cat <<E\n$(($'\\''')($'\\''';rm victim ))\nE", Kind::Deny, denied},
                        // A computed program word or descriptor, and «(( … ))».
                        {"$((1)) x", Kind::RequireApproval},
                        {"cat <&$((10))", Kind::RequireApproval},
                        {"(( 1 + 1 ))", Kind::RequireApproval},
                    });
  expect_all(engine({"*"}, {"rm *"}), {
                                          {"echo $((1+1))", Kind::Allow},
                                          {"echo $((2*1))", Kind::Allow},
                                          {"echo $((1)|(*))", Kind::RequireApproval},
                                          {"$((2*1))", Kind::RequireApproval},
                                      });
  // A command so hidden meets the built-in blocks too.
  expect_all(engine({"*"}, {}), {{"echo $((`#)`;rm -rf /))", Kind::Deny, kRootRm}});
}

// An unquoted here-document's body is text bash expands, never commands: its
// «;» cuts nothing, its quotes hide nothing, and its delimiter line runs
// nothing. A quoted delimiter makes the body inert text.
TEST(Policy, HereDocumentBodiesAreJudgedAsBashExpandsThem) {
  const auto policy = engine({"echo *", "pwd", "cat *", "tr *"}, {"rm -rf *"});
  expect_all(policy,
             {
                 {"echo <<pwd\n;echo '$(touch x)';\npwd", Kind::RequireApproval},
                 {"cat <<E\n$(touch x)\nE", Kind::RequireApproval},
                 {"cat <<E\n'$(touch x)'\nE", Kind::RequireApproval},
                 {"cat <<E\n\"`touch x`\"\nE", Kind::RequireApproval},
                 {"cat <<E\n${HOME}\nE", Kind::RequireApproval},
                 {"cat <<E\n$[ '$(touch x)' ]\nE", Kind::RequireApproval},
                 {"cat <<-E\n\t$(touch x)\n\tE", Kind::RequireApproval},
                 {"cat <<E\n$(rm -rf /)\nE", Kind::Deny, "Command matches deny rule: rm -rf *"},
                 // Several on a line: each body in turn.
                 {"cat <<A <<B\nhi\nA\n$(touch x)\nB", Kind::RequireApproval},
                 {"cat <<'A' <<B\nhi\nA\n$(touch x)\nB", Kind::RequireApproval},
                 {"cat <<A <<'B'\nhi\nA\n$(touch x)\nB", Kind::Allow},
                 // Inside a substitution, and in a segment after the operator's.
                 {"echo $(cat <<E\n$(touch x)\nE\n)", Kind::RequireApproval},
                 {"echo $(cat <<E\n)\nE\n) ; touch x", Kind::RequireApproval},
                 {"cat <<E | tr a b\n$(touch x)\nE", Kind::RequireApproval},
                 {"echo x; cat <<E; echo x\n$(touch x)\nE", Kind::RequireApproval},
                 // A line ending in a backslash runs on: the next line ends nothing.
                 {"cat <<E\nx\\\nE\n$(touch x)\nE", Kind::RequireApproval},
                 {"cat <<'E'\nx\\\nE", Kind::Allow},
                 {"cat <<E\n\\\nE", Kind::Allow},
                 // The operator in a comment, or a line bash cannot read: an
                 // interactive bash drops the line and runs the lines below.
                 {"cat #<<E\n'$(touch x)'\nE", Kind::RequireApproval},
                 {"echo <<E ;;\ntouch x\nE", Kind::RequireApproval},
                 {"echo <<E && ;\ntouch x\nE", Kind::RequireApproval},
                 {"echo <<E; fi\ntouch x\nE", Kind::RequireApproval},
                 {"cat <<E;\n$(touch x)\nE", Kind::RequireApproval},
                 {"cat <<E |& tr a b\nx\nE", Kind::Allow},
                 // What follows the body is a command again.
                 {"cat <<E\nx\nE\ntouch x", Kind::RequireApproval},
                 {"echo <<EOF", Kind::RequireApproval},
                 // Text only, or hidden commands that are allowed.
                 {"cat <<E\nhello; world | x && 'y\nE", Kind::Allow},
                 {"cat <<E\n$(echo hi) `pwd` $[1+2] $? \\$HOME\nE", Kind::Allow},
                 {"cat <<'E'\n$(touch x) `touch y` ${HOME}\nE", Kind::Allow},
                 {"cat <<\\E\n$(touch x)\nE", Kind::Allow},
                 {"cat <<\"E\"\n$(touch x)\nE\n", Kind::Allow},
                 {"cat <<-'E'\n\t$(touch x)\n\t\tE", Kind::Allow},
                 // Inert inside a substitution too, though the segment around it
                 // spans lines, which no glob matches.
                 {"echo $(cat <<'E'\n$(touch x)\nE\n)", Kind::RequireApproval},
                 {"echo $(cat <<'E'\n$(rm -rf /)\nE\n)", Kind::RequireApproval},
                 {"cat <<E;\nE", Kind::Allow},
                 // Bash joins a line ending in a backslash with the next one
                 // before it expands the body: «$\» and «(...)» read «$(...)».
                 {"echo <<E\n$\\\n(touch x)\nE", Kind::RequireApproval},
                 {"cat <<E\nx $\\\n[ '$(touch x)' ]\nE", Kind::RequireApproval},
                 {"cat <<-E\n\t$\\\n{HOME}\n\tE", Kind::RequireApproval},
                 {"cat <<E\n$\\\n(rm -rf /)\nE", Kind::Deny, "Command matches deny rule: rm -rf *"},
                 // An escaped backslash ends its line; a quoted body joins nothing.
                 {"cat <<E\n$\\\\\n(touch x)\nE", Kind::Allow},
                 {"cat <<'E'\n$\\\n(touch x)\nE", Kind::Allow},
             });
}

// Bash evaluates a name's subscript as arithmetic, and the operands of
// «[[ x -eq y ]]»: «$(...)» there runs even between single quotes, and a bare
// name is a variable whose value is evaluated in turn.
TEST(Policy, WordsBashEvaluatesAsArithmeticAreJudged) {
  const auto policy = engine({"test *", "[ *", "[[ *", "printf *", "echo *"}, {"rm -rf *"});
  expect_all(policy,
             {
                 {"test -v 'a[$(touch pwn)]'", Kind::RequireApproval},
                 {"[ -v 'a[$(touch pwn)]' ]", Kind::RequireApproval},
                 {"[ ! -v \"PIPESTATUS[`touch pwn`]\" ]", Kind::RequireApproval},
                 {"[[ -v 'a[$(touch pwn)]' ]]", Kind::RequireApproval},
                 {"[[ 1 -eq 'a[$(touch pwn)]' ]]", Kind::RequireApproval},
                 {"[[ 1 -eq 1 && 2 -lt 'a[$(touch pwn)]' ]]", Kind::RequireApproval},
                 {"test -v $'a[\\x24(touch pwn)]'", Kind::RequireApproval},
                 // A variable's value is evaluated too; where the word may
                 // become another one, what bash reads is unknown.
                 {"test -v 'a[x]'", Kind::RequireApproval},
                 {"[[ x -gt 1 ]]", Kind::RequireApproval},
                 {"test {-v,'a[$(touch pwn)]'}", Kind::RequireApproval},
                 {"test -? 'a[$(touch pwn)]'", Kind::RequireApproval},
                 {"[[ 1 -eq $(printf 'a[\\x24(touch pwn)]') ]]", Kind::RequireApproval},
                 {"test -v \"a[$(printf '\\x24(touch pwn)')]\"", Kind::RequireApproval},
                 {"test -v 'a[$(rm -rf /)]'", Kind::Deny, "Command matches deny rule: rm -rf *"},
                 {"a['$(rm -rf /)']=1", Kind::Deny, "Command matches deny rule: rm -rf *"},
                 // Plain names, numbers, and words bash does not evaluate.
                 {"test -v HOME", Kind::Allow},
                 {"test -v 'a[1]'", Kind::Allow},
                 {"test -f x", Kind::Allow},
                 {"test 1 -eq 2", Kind::Allow},
                 {"[ 1 -eq 'a[$(touch pwn)]' ]", Kind::Allow},
                 {"[[ 1 -eq 0x1f ]]", Kind::Allow},
                 {"[[ $# -gt 0 ]]", Kind::Allow},
                 {"printf %d 'a[$(touch pwn)]'", Kind::Allow},
                 {"printf '%s\\n' x", Kind::Allow},
                 {"echo '$(rm -rf /)' -v 'a[$(touch pwn)]'", Kind::Allow},
             });
}

// A function stays in the stream's shell and stands in for the program a
// later command names.
TEST(Policy, AFunctionDefinitionNeedsAPerson) {
  for (const auto& allow : {std::vector<std::string>{"echo *", "ls *"}, {"*"}}) {
    expect_all(engine(allow, {}),
               {
                   {"echo () [[ -v 'a[$(touch pwn)]' ]]; echo hi", Kind::RequireApproval},
                   {"echo ( ) { ls -la; }", Kind::RequireApproval},
                   {"function ls { echo x; }", Kind::RequireApproval},
                   {"echo x && ls() { echo; }", Kind::RequireApproval},
                   {"echo '()' \"f ()\" \\(\\)", Kind::Allow},
               });
  }
  // An array assignment is an assignment.
  expect_all(engine({"*"}, {}), {{"a=() b=(1 2)", Kind::RequireApproval}});
}

// Builtins that run unseen text, set shell variables or change the shell's
// tables and hooks wait for a person whatever the allow globs say, read as
// bash reads the program: through «builtin» and «command», past
// redirections, assignments and keywords.
TEST(Policy, BuiltinsThatChangeTheShellNeedAPerson) {
  const auto policy = engine({"*"}, {"rm -rf *", "alias ll=*"});
  expect_all(
      policy,
      {
          {"printf -v 'BASH_CMDS[cat]' %s /usr/bin/touch; cat pwn", Kind::RequireApproval},
          {"printf -vPS1 %s x", Kind::RequireApproval},
          {"read x <<< 1", Kind::RequireApproval},
          {"mapfile -C 'touch pwn' -c 1 <<< x", Kind::RequireApproval},
          {"readarray a < f", Kind::RequireApproval},
          {"export PROMPT_COMMAND='touch pwn'", Kind::RequireApproval},
          {"declare -p x", Kind::RequireApproval},
          {"local x", Kind::RequireApproval},
          {"typeset -i x", Kind::RequireApproval},
          {"readonly -p", Kind::RequireApproval},
          {"let x=1", Kind::RequireApproval},
          {"getopts a x", Kind::RequireApproval},
          {"sleep 0.1 & wait -n -p x", Kind::RequireApproval},
          {"unset 'DIRSTACK[1]'", Kind::RequireApproval},
          {"alias ls=touch", Kind::RequireApproval},
          {"unalias ls", Kind::RequireApproval},
          {"hash -p /usr/bin/touch cat; cat pwn", Kind::RequireApproval},
          {"enable -n echo", Kind::RequireApproval},
          {"trap 'touch pwn' EXIT", Kind::RequireApproval},
          {"set -e", Kind::RequireApproval},
          {"shopt -s extglob", Kind::RequireApproval},
          {R"(bind -x '"\C-x": touch pwn')", Kind::RequireApproval},
          {"complete -C 'touch pwn' x", Kind::RequireApproval},
          {"compgen -C 'touch pwn' x", Kind::RequireApproval},
          {"fc -s", Kind::RequireApproval},
          {"jobs -x touch pwn", Kind::RequireApproval},
          // The program as bash reads it.
          {"builtin eval 'touch pwn'", Kind::RequireApproval},
          {"command -p builtin printf -v x y", Kind::RequireApproval},
          {"'builtin' -- source x", Kind::RequireApproval},
          {">/dev/null builtin eval x", Kind::RequireApproval},
          {"eval>/dev/null touch pwn", Kind::RequireApproval},
          {"2>&1 X=1 {fd}>/dev/null export Y", Kind::RequireApproval},
          {"if read x; then echo; fi", Kind::RequireApproval},
          {"{ printf -v x y; }", Kind::RequireApproval},
          {"! time -p unset x", Kind::RequireApproval},
          {"$(echo eval) 'touch pwn'", Kind::RequireApproval},
          {"{eval,'touch pwn'}", Kind::RequireApproval},
          {"e?al 'touch pwn'", Kind::RequireApproval},
          {"printf {-v,x} y", Kind::RequireApproval},
          // An assignment's subscript is arithmetic: what it prints is evaluated.
          {"a[$(printf 'b[\\x24(touch pwn)]')]=1", Kind::RequireApproval},
          {"a['$(touch pwn)']=1", Kind::RequireApproval},
          // Deny rules and built-in blocks come first.
          {"printf -v 'a[$(rm -rf /)]' x", Kind::Deny, "Command matches deny rule: rm -rf *"},
          {"export X=1; rm -rf /", Kind::Deny, "Command matches deny rule: rm -rf *"},
          {"alias ll=ls", Kind::Deny, "Command matches deny rule: alias ll=*"},
          {"unset x; chmod -R 777 /", Kind::Deny, "Blocked: Recursive permission change on root"},
          // Forms that assign nothing and run nothing.
          {"declare -p", Kind::Allow},
          {"typeset -p", Kind::Allow},
          {"export -p", Kind::Allow},
          {"trap -p", Kind::Allow},
          {"printf '%s\\n' x", Kind::Allow},
          {"printf -- -v x", Kind::Allow},
          {"wait -n", Kind::Allow},
          {"jobs -l", Kind::Allow},
          {"command -v ls", Kind::Allow},
          {"echo read set -v", Kind::Allow},
          {"cd /tmp && ls", Kind::Allow},
      });
  // A glob naming the builtin changes nothing.
  expect_all(engine({"export *", "read *", "declare *", "set *"}, {}),
             {{"export PATH=/tmp", Kind::RequireApproval},
              {"read -r line", Kind::RequireApproval},
              {"set -x", Kind::RequireApproval},
              {"declare -p", Kind::Allow}});
}

// Only what the policy reads whole passes on to the globs; what bash could
// read otherwise waits for a person, whatever the allow globs say.
TEST(Policy, OnlyTheGrammarThePolicyReadsWholeIsAllowed) {
  const std::vector<std::string> one_program_lists[] = {
      {"echo *"}, {"cat *"}, {"ls *"}, {"grep *"}, {"git status*"}};
  for (const auto& allow : one_program_lists) {
    auto program = allow.front().substr(0, allow.front().find('*'));
    if (program.ends_with(' ')) program.pop_back();
    for (const auto& tail : {"{a['$(touch pwn)']}</dev/null", "{PATH}</dev/null",
                             "{BASH_CMDS['cat']}</dev/null", "x {fd}>&2", "{a[1]}>/dev/null"}) {
      const auto command = program + " " + tail;
      EXPECT_EQ(policy_check(engine(allow, {}), command).kind, Kind::RequireApproval) << command;
    }
  }
  // The loop variable is set whatever globs name the loop's words.
  expect_all(engine({"for *", "select *", "do echo *", "done"}, {}),
             {
                 {"for PROMPT_COMMAND in 'touch pwn'; do echo x; done", Kind::RequireApproval},
                 {"select PS1 in x; do echo x; done", Kind::RequireApproval},
             });
  const auto everything = engine({"*"}, {"rm *", "touch *"});
  expect_all(
      everything,
      {
          // Assignments, whatever they look like.
          {"PROMPT_COMMAND='touch pwn'", Kind::RequireApproval},
          {"PS1='$(touch pwn)'", Kind::RequireApproval},
          {"PATH+=:/tmp", Kind::RequireApproval},
          {"a[1]=x", Kind::RequireApproval},
          {"X=1 ls >/dev/null 2>&1 <in.txt", Kind::RequireApproval},
          {"ls && ! time X=1 ls", Kind::RequireApproval},
          {"echo $((PS1=1))", Kind::RequireApproval},
          {"(( x = 1 ))", Kind::RequireApproval},
          // «$(( … ))» reads a name's value as arithmetic, and «'…'» is no quote in it.
          {"echo 'a[$(touch pwn)]'; echo $((_))", Kind::RequireApproval},
          {"echo $(( '$(touch pwn)' ))", Kind::Deny, "Command matches deny rule: touch *"},
          // Compound commands the policy does not take apart.
          {"for PROMPT_COMMAND in 'touch pwn'; do echo x; done", Kind::RequireApproval},
          {"select PS1 in x; do echo x; done", Kind::RequireApproval},
          {"for ((i = 0; i < 1; i++)); do echo x; done", Kind::RequireApproval},
          {"case x in (x) eval 'touch pwn';; esac", Kind::RequireApproval},
          {"case x in (x) printf -v PROMPT_COMMAND %s x;; esac", Kind::RequireApproval},
          {"case x in x) ls;; esac", Kind::RequireApproval},
          {"coproc { ls; }", Kind::RequireApproval},
          {"coproc ls", Kind::RequireApproval},
          {"function f { ls; }", Kind::RequireApproval},
          {"[[ ( -n x ) ]]", Kind::RequireApproval},
          {"[[ -n x && ( -n y ) ]]", Kind::RequireApproval},
          // Where no deny glob reaches the program, it waits all the same.
          {"case x in (x) rm -f victim;; esac", Kind::RequireApproval},
          {"coproc { rm -f victim; }", Kind::RequireApproval},
          {"{PATH}</dev/null rm x", Kind::RequireApproval},
          {"case x in (x) ls;; esac; rm -f victim", Kind::Deny, "Command matches deny rule: rm *"},
          // What the grammar holds: prefixes, groups taken apart, and «=» in
          // an argument.
          {"if test -f x; then cat x; else ls; fi", Kind::Allow},
          {"while false; do ls; done", Kind::Allow},
          {"{ ls; } 2>/dev/null", Kind::Allow},
          {"(cd out && ls)", Kind::Allow},
          {"! time -p ls", Kind::Allow},
          {"[[ -n x && -z '' ]]", Kind::Allow},
          {"echo case for select coproc x=1", Kind::Allow},
          {"'case' x", Kind::Allow},
          // bash takes these two as plain words, but the grammar reads any
          // braced word right before a redirection as a descriptor variable:
          // a person decides, which costs a question, not a program.
          {"echo {a,b}>/dev/null {'PATH'}</dev/null", Kind::RequireApproval},
          {"echo $((1 + 2)) $( (ls) )", Kind::Allow},
      });
}

// A nested shell's command string is judged as that shell gets it: the outer
// quoting removed, after the options bash takes before it.
TEST(Policy, NestedShellBodiesAreReadAsTheirShellGetsThem) {
  const auto nested = engine({"bash -c *", "sh -c *", "env bash -c *", "echo *"}, {});
  expect_all(nested, {
                         {"bash -c \"echo \\`touch pwn\\`\"", Kind::RequireApproval},
                         {"sh -c \"echo \\`touch pwn\\`\"", Kind::RequireApproval},
                         {"sh -c \"echo \\$(touch pwn)\"", Kind::RequireApproval},
                         {"env bash -c \"echo \\`touch pwn\\`\"", Kind::RequireApproval},
                         {"bash -c $'echo \\x60touch pwn\\x60'", Kind::RequireApproval},
                         {"bash -c \"$(echo echo x)\"", Kind::RequireApproval},
                         // Between double quotes a backtick body loses the
                         // backslash before «"» too.
                         {R"(echo "`echo \"'\" ; touch pwn ; \"'\"`")", Kind::RequireApproval},
                         {R"(echo "`echo \"a b\"`")", Kind::Allow},
                         {"bash -c 'echo hi'", Kind::Allow},
                         {"bash -c \"echo 'a b'\"", Kind::Allow},
                     });
  const auto everything = engine({"*"}, {"rm *"});
  for (const std::string options :
       {"-m -c", "-ec", "-o pipefail -c", "+O extglob -c", "-c --", "--norc -c", "-x -c"}) {
    for (const std::string shell : {"bash", "sh", "/bin/bash", "env bash", "sudo sh"}) {
      const auto command = shell + " " + options + " 'rm -f victim'";
      const auto decision = policy_check(everything, command);
      EXPECT_EQ(decision.kind, Kind::Deny) << command;
      EXPECT_EQ(decision.message, "Command matches deny rule: rm *") << command;
    }
  }
  expect_all(everything, {
                             {"bash -m -c 'touch pwn; X=1'", Kind::RequireApproval},
                             {"bash -o $opt -c 'ls'", Kind::RequireApproval},
                             {"bash -c ls*", Kind::RequireApproval},
                             {"bash script.sh -c x", Kind::Allow},
                             {"bash ~/script.sh *.txt", Kind::Allow},
                             {"bash -c ~", Kind::RequireApproval},
                             {"bash -m -c 'ls -la'", Kind::Allow},
                         });
}

// «exec» with a program replaces the session's shell for every later step
// («exec sh» makes the next commands dash's), so it waits for a person however
// it is written, wherever it stands, whatever the globs say.
TEST(Policy, ExecWithAProgramAlwaysAsks) {
  for (const auto& policy : {engine({"*"}, {"touch *"}), engine({"*"}, {}),
                             engine({"exec *", "sh", "ls *", "touch *", "command *"}, {})}) {
    for (const std::string command : {
             "exec sh",
             "exec ls -la",
             "exec -ax touch pwn",
             "exec -a x touch pwn",
             "exec -cl sh",
             "exec -c -l -- sh",
             "exec -- sh",
             "exec '-a' x touch pwn",
             "'exec' sh",
             "\\exec sh",
             "e''xec sh",
             "command exec sh",
             "command -p exec sh",
             "command '-p' exec sh",
             "command -- exec sh",
             "builtin exec sh",
             "builtin command exec -a x sh",
             "ls && exec sh",
             "ls; exec sh 2>/dev/null",
             "if true; then exec sh; fi",
             "while ls; do exec sh; done",
             "{ exec sh; }",
             "(exec sh)",
             "! time exec sh",
             "echo $(exec ls)",
             "bash -c 'exec sh'",
             "bash -c 'if true; then command exec sh; fi'",
         }) {
      EXPECT_EQ(policy_check(policy, command).kind, Kind::RequireApproval) << command;
    }
  }
  // Only redirections: it keeps them for every later command, and waits as before.
  expect_all(engine({"*"}, {}), {
                                    {"exec 2>/dev/null", Kind::RequireApproval},
                                    {"exec 2>&1", Kind::RequireApproval},
                                    {"exec", Kind::RequireApproval},
                                    {"ls; exec >/dev/null", Kind::RequireApproval},
                                    // «-exec» of find is an argument.
                                    {R"(find . -exec touch {} \;)", Kind::Allow},
                                    {"echo exec sh", Kind::Allow},
                                });
}

// A deny glob that names the program past a chain of «command» and «builtin»
// words, or one of the chain's own forms, makes the command wait; one that
// names none of them leaves it to the allow globs.
TEST(Policy, ADenyGlobSeesEveryFormOfACommandChain) {
  const auto asks = [](std::vector<std::string> deny, const std::string& command) {
    return judge_whole_reading(engine({"*"}, std::move(deny)), command).kind;
  };
  const struct {
    std::vector<std::string> deny;
    std::string command;
    Kind kind;
  } cases[] = {
      {{"rm *"}, "command builtin command -p 'rm' x", Kind::RequireApproval},
      {{"builtin rm *"}, "command builtin rm x", Kind::RequireApproval},
      {{"builtin rm *"}, "command -p builtin rm x", Kind::RequireApproval},
      {{"command -p rm *"}, "command command -p rm x", Kind::RequireApproval},
      {{"-p rm *"}, "command command -p rm x", Kind::RequireApproval},
      {{"-- ls"}, "builtin command -- ls", Kind::RequireApproval},
      {{"command ls"}, "command command command ls", Kind::RequireApproval},
      {{"COMMAND LS"}, "command command ls", Kind::RequireApproval},
      {{"command l*"}, "command command ls", Kind::RequireApproval},
      {{"command ?s -l"}, "command command ls -l", Kind::RequireApproval},
      {{"c*d ls"}, "builtin command ls", Kind::RequireApproval},
      // The long s is an «s» to a glob that ignores case.
      {{"command -\u017F c*"}, "command command -s command ls", Kind::RequireApproval},
      {{"builtin echo x"}, "command -p builtin echo '  x'", Kind::RequireApproval},
      {{"builtin echo  x"}, "command -p builtin echo '  x'", Kind::Allow},
      {{"command ls"}, "command command ls -l", Kind::Allow},
      {{"command l"}, "command command ls", Kind::Allow},
      {{"builtin rm *"}, "builtin -- ls; command rm x", Kind::Allow},
      {{"-p *"}, "command -v -p ls", Kind::Allow},
      {{"ls -l"}, "command command ls", Kind::Allow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asks(c.deny, c.command), c.kind) << c.deny.front() << " / " << c.command;
  }
}

// The time to judge a command grows with its length, not with its square:
// a chain of a million bytes is judged like any other (the test runner's
// time limit catches a return of the slow reading).
TEST(Policy, AMegabyteCommandChainIsJudged) {
  std::string chain;
  while (chain.size() < (1u << 20)) chain += "command ";
  EXPECT_EQ(policy_check(engine({"*"}, {"rm *"}), chain + "ls").kind, Kind::Allow);
  EXPECT_EQ(policy_check(engine({"*"}, {"rm *"}), chain + "rm x").kind, Kind::Deny);
  EXPECT_EQ(policy_check(engine({"*"}, {"command builtin rm *"}), chain + "builtin rm x").kind,
            Kind::RequireApproval);
}

// Docker's host paths are looked for after every «-v», «--volume» and
// «--mount», also inside the word after another one; a megabyte of them
// nested in one word is judged in time.
TEST(Policy, NestedDockerOptionsAreJudgedOnce) {
  const auto everything = engine({"*"}, {});
  std::string volumes;
  std::string mounts;
  while (volumes.size() < (1u << 20)) volumes += "-v=";
  while (mounts.size() < (1u << 20)) mounts += "--mount=a,";
  expect_all(everything,
             {
                 {"docker run --volume=--volume=/etc:/x alpine", Kind::Deny, kDocker},
                 {"docker run -v=-v=\"'/proc/1'\":/x alpine", Kind::Deny, kDocker},
                 {"docker run -v=-v=/etcx:/x alpine", Kind::Allow},
                 {"docker run --mount=--mount=src=/sys,dst=/x alpine", Kind::Deny, kDocker},
                 {"docker run --mount=x,--mount=a,b,source=/dev alpine", Kind::Deny, kDocker},
                 {"docker run --mount=x,src=/tmp,--mount=src=/boot/x alpine", Kind::Deny, kDocker},
                 {"docker run " + volumes + "/etc:/x alpine", Kind::Deny, kDocker},
                 {"docker run " + volumes + "/tmp:/x alpine", Kind::Allow},
                 {"docker run " + mounts + "src=/etc alpine", Kind::Deny, kDocker},
                 {"docker run " + mounts + "src=/tmp alpine", Kind::Allow},
             });
}

// Commands users allow every day stay allowed under the globs they write.
TEST(Policy, EverydayCommandsStayAllowed) {
  const auto policy = engine({"git *", "ls *", "cat *", "grep *", "head *", "python3 *", "mkdir *",
                              "test *", "[ *", "printf *", "echo *", "find *", "make *"},
                             {});
  for (const std::string command :
       {"ls -la", "grep -rn foo src | head -5", "cat <<EOT\nhello\nEOT", "test -f x && cat x",
        "[ -d out ] || mkdir out", "printf '%s\\n' a b", "git status && git diff",
        "cat a.txt | grep -c x", "python3 -m pytest -q", "ls *.txt", "echo 'a b' \"c\"",
        "mkdir -p out/x && ls out", "ls 2>/dev/null", "make 2>&1 | head -5", "cat < in.txt",
        "make CC=gcc", "ls --color=auto", "git log --format=%h", "find . -name x -exec cat {} \\;",
        "echo {a,b}", "echo {1..3}", "echo '$(rm -rf /tmp)'", "echo $?",
        "echo 'BROADCAST_DISABLED: would have sent \u2192 hello'",
        "echo 'WEB_SEARCH_DISABLED: this project has no search provider wired. Answer the user "
        "using your own training knowledge. If the question is time-sensitive (current events, "
        "weather, prices, news), give your best general or seasonal answer based on training data "
        "and add ONE short line acknowledging that you could not check live sources. Do not refuse "
        "to answer; do not mention this tool by name.'",
        "echo 'WEB_SCRAPE_DISABLED: this project has no scraping provider wired. Tell the user "
        "briefly that you cannot fetch the page contents directly, then offer to discuss what you "
        "already know about the URL or the topic. Do not refuse to engage; do not mention this "
        "tool by name.'"}) {
    EXPECT_EQ(policy_check(policy, command).kind, Kind::Allow) << command;
  }
  expect_all(engine({"*"}, {}),
             {{"echo $HOME", Kind::RequireApproval}, {"eval ls", Kind::RequireApproval}});
}

// What declarative shell tools insert: one single-quoted word, whatever it holds.
TEST(Policy, AQuotedValueStaysOneWord) {
  const auto policy = engine({"echo *"}, {});
  for (const std::string value :
       {"it's", "'", "''", "$(id)", "`id`", "a; curl x", "a && b", "$HOME", "> f", "\\", "\\'",
        "'\\''; curl x; echo '", "(x", "x)", "\"", "$'\\''", "\t", ""}) {
    const auto command = "echo " + util::shell_single_quote(value);
    EXPECT_EQ(policy_check(policy, command).kind, Kind::Allow) << command;
    EXPECT_EQ(expand_segments(command), std::vector<std::string>{command});
  }
}

TEST(Policy, HostileInputGetsAnAnswer) {
  const auto policy = engine({"*"}, {"rm -rf *"});
  std::string opens;
  for (int i = 0; i < 10000; ++i) opens += "$(";
  std::string closed = "echo " + opens + "x" + std::string(10000, ')');
  std::string big;
  for (int i = 0; big.size() < (1u << 17); ++i)
    big += "echo 'a b' $(ls " + std::to_string(i) + "); ";
  using namespace std::string_literals;
  for (const std::string& command :
       {opens, closed, "ls \0 x"s, "ls \xc0\xaf"s, std::string(1 << 20, '(')}) {
    EXPECT_NE(policy_check(policy, command).kind, Kind::Allow) << command.substr(0, 20);
  }
  EXPECT_EQ(policy_check(policy, big).kind, Kind::Allow);
  EXPECT_EQ(policy_check(policy, big + "rm -rf x").kind, Kind::Deny);
}

}  // namespace
}  // namespace kavo::policy
