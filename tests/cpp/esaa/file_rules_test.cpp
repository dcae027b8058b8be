/*
 * Checks how file reads and writes are judged against a project directory, and which file an
 * allowed one is tied to. The fixture builds a real tree with links that leave the project, loop
 * or hide a secret, and rules() makes the rules for it. Most tests then feed tables of intentions
 * to judge_intention and compare the kind and the exact reason. Others compare the whole verdict,
 * including the confined directory, relative path and file identity, since that is what ties a
 * later read or write to the file that was judged. The last tests cover other kinds of intention
 * and the path matching on its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "esaa/orchestrator.hpp"

namespace kavo::esaa {
namespace {

namespace fs = std::filesystem;
using namespace engine::tools;
using Kind = RuleVerdict::Kind;

// mkdtemp fills in the X's in place and the changed string is returned. The tests compare this
// path as text with resolved ones, so the temporary directory must not itself lie behind a link.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "kavo-rules-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A project with output/ holding links that leave it, and a folder outside it.
class FileRules : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir();
    root_ = base_ / "project";
    outside_ = base_ / "outside";
    fs::create_directories(root_ / "output");
    fs::create_directories(outside_);
    std::ofstream(root_ / "secret.env") << "K=V";
    // A link to a directory that exists outside: "output/escape/a.txt" looks inside output/ but
    // lands in outside_.
    fs::create_symlink(outside_, root_ / "output" / "escape");
    // The target is never created, so the verdict has to follow the link's text and cannot rely on
    // the file being there.
    fs::create_symlink(outside_ / "new.txt", root_ / "output" / "dangling");
    // A harmless name for a secret: only the name of the link's target matches a deny pattern.
    fs::create_symlink(root_ / "secret.env", root_ / "output" / "config");
    // Points at itself, so resolving it cannot succeed.
    fs::create_symlink(root_ / "output" / "loop", root_ / "output" / "loop");
    // The target's name holds the byte 0xff, which is not valid UTF-8, and the deny pattern still
    // has to match it.
    fs::create_symlink(root_ / "output" / "\xff.env", root_ / "output" / "odd");
  }
  void TearDown() override { fs::remove_all(base_); }

  // Builds rules for the project with the given allowed directories and, if given, the event
  // store's address. "*.bak" is added to the built-in deny patterns, which stay in force: the
  // tests still see .env files and id_rsa denied.
  OrchestratorRules rules(std::vector<std::string> allowed_dirs,
                          std::optional<std::string> store = {}) {
    auto policy = std::make_shared<const policy::PolicyEngine>(config::PolicyConfig{
        .enabled = true, .allow = {"ls *"}, .deny = {}, .require_approval = {}});
    // Through a link, so the root itself must be resolved too.
    fs::create_directory_symlink(root_, base_ / "via-link");
    auto made =
        OrchestratorRules::make(config::FileWriteContract{.allowed_dirs = std::move(allowed_dirs),
                                                          .deny_patterns = {"*.bak"}},
                                policy, base_ / "via-link", store);
    // make() has resolved the root by now, so the rules keep working without the link. Removing it
    // also lets a test call rules() more than once, since creating the same link twice would
    // throw.
    fs::remove(base_ / "via-link");
    return made;
  }

  fs::path base_, root_, outside_;
};

struct Case {
  Intention intention;
  Kind kind;
  std::string reason;
};

// Judges each intention with no agent policy and compares the reason as well as the kind, so a
// right verdict given for the wrong rule still fails. The serialized intention tells which row it
// was.
void expect_all(const OrchestratorRules& rules, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    const auto verdict = judge_intention(rules, c.intention);
    SCOPED_TRACE(serialize(c.intention));
    EXPECT_EQ(verdict.kind, c.kind) << verdict.reason;
    EXPECT_EQ(verdict.reason, c.reason);
  }
}

TEST_F(FileRules, WritesStayInsideResolvedAllowedDirectories) {
  const auto r = rules({"./output"});
  // Directories are compared by whole segments, so "outputs/a.txt" does not count as inside
  // "output". Deny patterns come before the directory check: "secrets/.env" lies outside output/
  // and is denied, not asked about. They also see the resolved name, which is why "output/config"
  // is denied as a .env file while the reason keeps the path as it was given.
  expect_all(r, {
                    {WriteFile{"output/a.txt", "x"}, Kind::Allow, ""},
                    {WriteFile{"./output/../output/a.txt", "x"}, Kind::Allow, ""},
                    {WriteFile{(root_ / "output/deep/a.txt").string(), "x"}, Kind::Allow, ""},
                    {WriteFile{"outputs/a.txt", "x"}, Kind::RequireApproval,
                     "File write outside allowed directories: outputs/a.txt"},
                    {WriteFile{"../output/a.txt", "x"}, Kind::RequireApproval,
                     "File write outside allowed directories: ../output/a.txt"},
                    {WriteFile{"/output/a.txt", "x"}, Kind::RequireApproval,
                     "File write outside allowed directories: /output/a.txt"},
                    {WriteFile{"output/escape/a.txt", "x"}, Kind::RequireApproval,
                     "File write outside allowed directories: output/escape/a.txt"},
                    {WriteFile{"output/dangling", "x"}, Kind::RequireApproval,
                     "File write outside allowed directories: output/dangling"},
                    {WriteFile{"output/loop/x", "x"}, Kind::RequireApproval,
                     "File path could not be resolved, approval required: output/loop/x"},
                    {WriteFile{"secrets/.env", "x"}, Kind::Deny,
                     R"(File write denied (^.*\.env$): secrets/.env)"},
                    {WriteFile{"keys/id_rsa", "x"}, Kind::Deny,
                     "File write denied (^id_rsa$): keys/id_rsa"},
                    {WriteFile{"output/a.bak", "x"}, Kind::Deny,
                     R"(File write denied (^.*\.bak$): output/a.bak)"},
                    {WriteFile{"output/config", "x"}, Kind::Deny,
                     R"(File write denied (^.*\.env$): output/config)"},
                    {WriteFile{"output/odd", "x"}, Kind::Deny,
                     R"(File write denied (^.*\.env$): output/odd)"},
                });
  // An empty list of allowed directories does not mean that writing is free: a write that no deny
  // pattern stops has to ask.
  expect_all(rules({}),
             {{WriteFile{"output/a.txt", "x"}, Kind::RequireApproval,
               "No allowed_dirs configured, file write requires approval: output/a.txt"}});
}

TEST_F(FileRules, TheProjectsOwnFilesAlwaysAskAHuman) {
  fs::create_directories(root_ / "tools");
  fs::create_symlink(root_ / "tools", root_ / "output" / "to-tools");
  std::ofstream(root_ / "project.yml") << "name: p\n";
  fs::create_symlink(root_ / "project.yml", root_ / "output" / "to-project");
  // With "." the whole project is open for writing, so the approvals below can only come from the
  // protected names. The store's path is relative and is taken from the project root.
  const auto r = rules({"."}, "sqlite:data/log.db");
  const std::string folder = "File write into a protected project folder requires approval: ";
  const std::string file = "File write to a protected project file requires approval: ";
  // Protection holds for the names at the project root: "tools/x.py" asks, while
  // "output/tools/a.py" and "toolsx/a.py" do not. It follows links, so "output/to-tools/z.py" asks
  // too. The event log is covered together with the -wal, -shm and -journal files that SQLite
  // keeps beside it.
  expect_all(
      r,
      {
          {WriteFile{"tools/x.py", "x"}, Kind::RequireApproval, folder + "tools/x.py"},
          {WriteFile{"tools", "x"}, Kind::RequireApproval, folder + "tools"},
          {WriteFile{"./output/../tools/new/y.py", "x"}, Kind::RequireApproval,
           folder + "./output/../tools/new/y.py"},
          {WriteFile{"output/to-tools/z.py", "x"}, Kind::RequireApproval,
           folder + "output/to-tools/z.py"},
          {WriteFile{".venv/bin/kavo", "x"}, Kind::RequireApproval, folder + ".venv/bin/kavo"},
          {WriteFile{(root_ / ".kavo/events.db").string(), "x"}, Kind::RequireApproval,
           folder + (root_ / ".kavo/events.db").string()},
          {WriteFile{".kavo/connectors.db-wal", "x"}, Kind::RequireApproval,
           folder + ".kavo/connectors.db-wal"},
          {WriteFile{"pipelines/next.yml", "x"}, Kind::RequireApproval,
           folder + "pipelines/next.yml"},
          {WriteFile{"agents/a.yml", "x"}, Kind::RequireApproval, folder + "agents/a.yml"},
          {WriteFile{".git/hooks/pre-commit", "x"}, Kind::RequireApproval,
           folder + ".git/hooks/pre-commit"},
          {WriteFile{"project.yml", "x"}, Kind::RequireApproval, file + "project.yml"},
          {WriteFile{"output/to-project", "x"}, Kind::RequireApproval, file + "output/to-project"},
          {WriteFile{"pyproject.toml", "x"}, Kind::RequireApproval, file + "pyproject.toml"},
          {WriteFile{"uv.lock", "x"}, Kind::RequireApproval, file + "uv.lock"},
          {WriteFile{".python-version", "x"}, Kind::RequireApproval, file + ".python-version"},
          {WriteFile{"data/log.db-journal", "x"}, Kind::RequireApproval,
           file + "data/log.db-journal"},
          {WriteFile{"data/log.db", "x"}, Kind::RequireApproval, file + "data/log.db"},
          {WriteFile{"data/log.db-wal", "x"}, Kind::RequireApproval, file + "data/log.db-wal"},
          {WriteFile{"./data/log.db-shm", "x"}, Kind::RequireApproval, file + "./data/log.db-shm"},
          {WriteFile{"project.yaml", "x"}, Kind::Allow, ""},
          {WriteFile{"toolsx/a.py", "x"}, Kind::Allow, ""},
          {WriteFile{"output/tools/a.py", "x"}, Kind::Allow, ""},
          {WriteFile{"output/pipelines/a.yml", "x"}, Kind::Allow, ""},
      });
  // An event log kept outside the project is protected where it lies.
  const std::string log = (outside_ / "log.db").string();
  // "/" allows every place, which leaves the log's own protection as the only reason to ask.
  // Appending a plain "x" gives an unrelated file, so the match is on the known suffixes and not
  // on a prefix.
  expect_all(rules({"/"}, "sqlite:" + log),
             {
                 {WriteFile{log + "-wal", "x"}, Kind::RequireApproval, file + log + "-wal"},
                 {WriteFile{log + "-journal", "x"}, Kind::RequireApproval, file + log + "-journal"},
                 {WriteFile{log + "x", "x"}, Kind::Allow, ""},
             });
}

TEST_F(FileRules, AnAllowedWriteCarriesTheFileItWasJudgedOn) {
  std::ofstream(root_ / "output" / "shared.txt") << "one file, two names";
  // Two names for one file on disk. Unlike a symlink, a hard link cannot be seen from the path, so
  // only the file's link count gives it away.
  fs::create_hard_link(root_ / "output" / "shared.txt", outside_ / "shared.txt");
  fs::create_directories(root_ / "output" / "real");
  fs::create_symlink(root_ / "output" / "real", root_ / "output" / "inner");
  const auto r = rules({"./output"});
  const std::string output = (root_ / "output").string();
  struct Row {
    std::string path;
    std::optional<ConfinedFile> confined;
  };
  // The first part is the resolved allowed directory, the second the path below it with links
  // followed: "output/inner/a.txt" becomes "real/a.txt". Directories that do not exist yet, as in
  // "new/deep/a.txt", stay in the relative part.
  const Row rows[] = {
      {"output/a.txt", ConfinedFile{output, "a.txt"}},
      {"output/new/deep/a.txt", ConfinedFile{output, "new/deep/a.txt"}},
      {"output/inner/a.txt", ConfinedFile{output, "real/a.txt"}},
      {(root_ / "output/../output/b.txt").string(), ConfinedFile{output, "b.txt"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(judge_intention(r, WriteFile{row.path, "x"}),
              (RuleVerdict{Kind::Allow, "", row.confined}));
  }
  // A file with a second name outside would be written there too.
  EXPECT_EQ(
      judge_intention(r, WriteFile{"output/shared.txt", "x"}),
      (RuleVerdict{Kind::RequireApproval,
                   "File write to a file with several names requires approval: output/shared.txt",
                   {}}));
  // An allowed directory that does not exist yet: the write makes it from the
  // deepest directory that does.
  EXPECT_EQ(judge_intention(rules({"./fresh/deep"}), WriteFile{"fresh/deep/x.txt", "x"}).confined,
            (ConfinedFile{root_.string(), "fresh/deep/x.txt"}));
  // Approval asked only for the tool's sake keeps the place of the write.
  const std::optional<std::string> why = requires_approval_explanation("write_file");
  EXPECT_EQ(judge_with_explanation(r, WriteFile{"output/a.txt", "x"}, why).confined,
            (ConfinedFile{output, "a.txt"}));
}

TEST_F(FileRules, ReadsStayInsideTheProjectAndAwayFromSecrets) {
  const auto r = rules({});
  // Reads need no allowed directory, since being inside the project is enough, and an empty path
  // is allowed as well. Deny patterns again come first: "/proc/self/environ" lies outside the
  // project but is denied, not asked about. The strings with a NUL are given their length, 11 and
  // 3, because a plain C string would end at the NUL. The first is denied for its ".env" ending;
  // the second matches no pattern and cannot be resolved, so it asks.
  expect_all(
      r,
      {
          {ReadFile{"output/a.txt"}, Kind::Allow, ""},
          {ReadFile{""}, Kind::Allow, ""},
          {ReadFile{"secrets/.env"}, Kind::Deny, R"(File read denied (^.*\.env$): secrets/.env)"},
          {ReadFile{"/proc/self/environ"}, Kind::Deny,
           "File read denied (^/proc/.*/environ$): /proc/self/environ"},
          {ReadFile{"../x"}, Kind::RequireApproval,
           "File read outside the project requires approval: ../x"},
          {ReadFile{"output/escape/x"}, Kind::RequireApproval,
           "File read outside the project requires approval: output/escape/x"},
          {ReadFile{std::string("ok.txt\0.env", 11)}, Kind::Deny,
           "File read denied (^.*\\.env$): " + std::string("ok.txt\0.env", 11)},
          {ReadFile{std::string("a\0b", 3)}, Kind::RequireApproval,
           "File path could not be resolved, approval required: " + std::string("a\0b", 3)},
      });
}

// Device and inode number together name a file whatever path leads to it. lstat does not follow a
// final symlink, so callers pass the resolved path to get the identity of the target.
FileIdentity identity_of(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) std::abort();
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

TEST_F(FileRules, AnAllowedReadCarriesTheFileItWasJudgedOn) {
  std::ofstream(root_ / "output" / "a.txt") << "a";
  fs::create_directories(root_ / "output" / "real");
  std::ofstream(root_ / "output" / "real" / "b.txt") << "b";
  fs::create_symlink(root_ / "output" / "real", root_ / "output" / "inner");
  // The new name matches no deny pattern, so only the second link can stop this read.
  fs::create_hard_link(root_ / "secret.env", root_ / "output" / "notes.txt");
  const auto r = rules({});
  const std::string root = root_.string();
  struct Row {
    std::string path;
    RuleVerdict verdict;
  };
  // An allowed read is confined to the project root, with links followed, and carries the identity
  // the file has when this table is built. A missing file has no identity, and "." gives the root
  // itself with an empty relative path.
  const Row rows[] = {
      {"output/a.txt",
       {Kind::Allow, "", ConfinedFile{root, "output/a.txt", identity_of(root_ / "output/a.txt")}}},
      {"output/inner/b.txt",
       {Kind::Allow, "",
        ConfinedFile{root, "output/real/b.txt", identity_of(root_ / "output/real/b.txt")}}},
      {"output/missing.txt", {Kind::Allow, "", ConfinedFile{root, "output/missing.txt"}}},
      {".", {Kind::Allow, "", ConfinedFile{root, "", identity_of(root_)}}},
      // The secret under another name: its other name may lie anywhere.
      {"output/notes.txt",
       {Kind::RequireApproval,
        "File read of a file with several names requires approval: output/notes.txt"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(judge_intention(r, ReadFile{row.path}), row.verdict);
  }
  // Judged again once the name was given to another file: the read is
  // confined to the new file, or to nothing once the rules would ask.
  const auto again =
      read_judged_again(std::make_shared<const OrchestratorRules>(r), "output/a.txt");
  // The new file is made while the old one still exists and is then renamed over it, which
  // guarantees a different inode. Writing into a.txt directly would keep the inode and prove
  // nothing.
  std::ofstream(root_ / "output" / "a.new") << "new";
  fs::rename(root_ / "output" / "a.new", root_ / "output" / "a.txt");
  EXPECT_EQ(again(), (ConfinedFile{root, "output/a.txt", identity_of(root_ / "output/a.txt")}));
  // rows[0] still holds the identity taken before the rename, so the path is the same and only the
  // file differs.
  EXPECT_NE(again(), rows[0].verdict.confined);
  // A hard link cannot be made over an existing name, so the old file goes first. The name then
  // leads to the secret, a file with two names, for which the rules would ask; hence no confined
  // file.
  fs::remove(root_ / "output" / "a.txt");
  fs::create_hard_link(root_ / "secret.env", root_ / "output" / "a.txt");
  EXPECT_EQ(again(), std::nullopt);
}

TEST_F(FileRules, OtherKindsAndTheExplanation) {
  const auto r = rules({});
  // The expected reason keeps 3 + 96 = 99 bytes and stops before the é, so the shortened text does
  // not end in half a character. The command asks because of the "&& cat x" added later, which "ls
  // *" does not cover.
  std::string long_command = "ls " + std::string(96, 'a') + "é" + "tail";  // é spans bytes 99-100
  expect_all(
      r, {
             {SpawnSubAgent{"n", "t"}, Kind::Deny, "Sub-agent spawn is not available"},
             {ExecuteShellCommand{"ls -la", std::nullopt}, Kind::Allow, ""},
             {ExecuteShellCommand{"rm -rf /", std::nullopt}, Kind::Deny,
              "Blocked: Recursive deletion of root filesystem"},
             {ExecuteShellCommand{long_command + " && cat x", std::nullopt}, Kind::RequireApproval,
              "Shell command requires approval: ls " + std::string(96, 'a')},
             {WriteMemory{"k", "v"}, Kind::Allow, ""},
             {CallCustomTool{"mcp__a__b", "{}"}, Kind::Allow, ""},
         });
  const std::optional<std::string> why = requires_approval_explanation("mcp__a__b");
  EXPECT_EQ(*why, "tool 'mcp__a__b' is marked requires_approval: true");
  // The explanation only raises an Allow to RequireApproval. The shell command below already asks
  // for a reason of its own and keeps it, and a denial stays a denial.
  EXPECT_EQ(judge_with_explanation(r, CallCustomTool{"mcp__a__b", "{}"}, why),
            (RuleVerdict{Kind::RequireApproval, *why}));
  EXPECT_EQ(judge_with_explanation(r, ExecuteShellCommand{"cat x", std::nullopt}, why),
            (RuleVerdict{Kind::RequireApproval, "Shell command requires approval: cat x"}));
  EXPECT_EQ(judge_with_explanation(r, SpawnSubAgent{}, why).kind, Kind::Deny);
}

TEST(PathPatterns, NormalisedPathThenLastSegment) {
  // "..", when it has nothing left to remove, is dropped in an absolute path and kept in a
  // relative one. "/a/./b/../../../c//d" goes back past the root and ends as c, d; "../a/../../b"
  // loses only its "a" and keeps two "..".
  EXPECT_EQ(normalize_path("/a/./b/../../../c//d"), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(normalize_path("../a/../../b"), (std::vector<std::string>{"..", "..", "b"}));
  const auto matchers = policy::compile_glob_list(BUILTIN_FILE_DENY_GLOBS, {});
  // Pins the number of built-in patterns, so adding or removing one means changing this figure
  // too.
  ASSERT_EQ(matchers.size(), 17u);
  // The result is the source of the regex that matched. The path normalises to "a/.npmrc", which
  // the anchored pattern cannot match as a whole, so the last segment is tried as well. The /proc
  // pattern below needs the full path, after "1/.." has been folded away.
  EXPECT_EQ(match_path_patterns(matchers, "a/./b/../.npmrc"), "^\\.npmrc$");
  EXPECT_EQ(match_path_patterns(matchers, "dir/.env.local"), "^\\.env\\..*$");
  EXPECT_EQ(match_path_patterns(matchers, "/proc/1/../self/environ"), "^/proc/.*/environ$");
  EXPECT_EQ(match_path_patterns(matchers, "src/main.rs"), std::nullopt);
}

}  // namespace
}  // namespace kavo::esaa
