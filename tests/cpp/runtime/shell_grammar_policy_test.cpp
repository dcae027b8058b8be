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
};

struct Table {
  std::string shell_path;  // empty: project.yml names no shell
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<Row> rows;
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
      // Shells whose grammar is not read: every command asks.
      {"/usr/bin/zsh", {"*"}, {}, {{"ls -la", kAsk}, {"echo hi", kAsk}}},
      {"/usr/bin/ksh", {"*"}, {}, {{"ls -la", kAsk}}},
      {"/usr/bin/fish", {"*"}, {"rm *"}, {{"ls -la", kAsk}, {"rm -f x", Kind::Deny}}},
  };
  for (const auto& table : tables) {
    const fs::path root = testing::make_temp_dir("kavo-shell-grammar-");
    {
      std::ofstream yml(root / "project.yml");
      yml << "name: grammar\npolicy:\n  enabled: true\n  allow: " << yaml_list(table.allow)
          << "\n  deny: " << yaml_list(table.deny) << "\n";
      if (!table.shell_path.empty()) {
        yml << "runtime:\n  shell:\n    shell_path: " << table.shell_path << "\n";
      }
    }
    auto loaded = config::load_project(root);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    util::CurrentThreadRuntime async;
    RuntimeBuilder builder(std::move(*loaded), root, connectors::RouterInProcess::Absent);
    auto built =
        async.block_on([&]() -> boost::asio::awaitable<std::expected<Runtime, std::string>> {
          co_return std::move(builder).build({}, async.executor());
        }());
    ASSERT_TRUE(built.has_value()) << built.error();
    const auto& engine = *built->rules->policy;
    for (const auto& row : table.rows) {
      EXPECT_EQ(policy::policy_check(engine, row.command).kind, row.kind)
          << "session shell '" << table.shell_path << "', allow " << yaml_list(table.allow) << ": "
          << row.command;
    }
    built = std::unexpected(std::string());
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
}

}  // namespace
}  // namespace kavo::runtime
