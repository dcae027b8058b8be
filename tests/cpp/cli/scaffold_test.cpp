/*
 * Creates kavo projects in temporary folders and checks what reaches the disk, then loads the
 * result back through the config loader, so the written text is judged by how it is read as well
 * as by its bytes. Each test makes its own TempDir, runs init_project or merge_gitignore on it and
 * reads files back through the same object. Refusals are checked twice: by the exact error text,
 * and by the folder still holding what it held before. The Telegram tests go further and run the
 * example's generated shell command.
 */
#include "cli/scaffold/scaffold.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli/pipelines.hpp"
#include "config/loader.hpp"
#include "engine/tools/args_template.hpp"

namespace kavo::cli {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder and removes it at the end of the scope. A leaf adds a named subfolder as the
// root, which lets a test choose the folder name that init_project takes as the project name: with
// "my bot" the root is base_ / "my bot".
class TempDir {
 public:
  explicit TempDir(const std::string& leaf = "") {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string of our own.
    std::string pattern = (fs::temp_directory_path() / "kavo-init-XXXXXX").string();
    base_ = ::mkdtemp(pattern.data());
    root_ = leaf.empty() ? base_ : base_ / leaf;
    fs::create_directories(root_);
  }
  ~TempDir() {
    // With an error code remove_all reports a failed removal quietly; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  const fs::path& root() const { return root_; }
  // A file that cannot be opened reads as empty text, so a missing file shows up as a failed
  // comparison.
  std::string read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Replaces any earlier content, and the stream closes at the end of the statement, so the text
  // is on disk for the next call. The parent folder must exist already.
  void write(const std::string& relative, const std::string& text) const {
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  // Lists folders as well as files, hidden ones included. Sorted because directory iteration has
  // no fixed order and the tests compare whole lists.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      names.push_back(fs::relative(entry.path(), root_).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // What the destructor removes; root_ is this folder or lies inside it.
  fs::path base_;
  fs::path root_;
};

// Gives the same two names for whatever folder is asked about, so the Telegram project's load gets
// a fixed answer.
class FixedPythonTools final : public config::PythonToolDiscovery {
 public:
  std::vector<std::string> discover_tool_names(const fs::path&) override {
    return {"get_weather", "translate"};
  }
};

class Recorded final : public CommandOutput {
 public:
  void out(std::string_view text) override { out_ += text; }
  void err(std::string_view text) override { err_ += text; }
  void flush() override {}
  std::string out_;
  std::string err_;
};

// The mask drops the file type bits: a folder's 040755 becomes 0755. EXPECT is used because ASSERT
// cannot return from a function with a value; after a failed stat the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(Scaffold, DefaultProjectUsesTheFolderNameEverywhereAndLoads) {
  TempDir dir("my bot");
  // The umask belongs to the whole process, so it is put back before the first assertion can leave
  // the test. With 022 a folder asked for as 0777 ends up 0755, which makes the modes below
  // predictable.
  const mode_t old_mask = ::umask(022);
  auto listing = init_project(dir.root(), {});
  ::umask(old_mask);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->substr(0, listing->find('\n')), "Initialized kavo project 'my bot'");
  EXPECT_NE(dir.read("project.yml").find("name: \"my bot\"\n"), std::string::npos);
  EXPECT_NE(dir.read("agents/default.yml").find("description: \"Default agent for my bot\""),
            std::string::npos);
  const std::string pyproject = dir.read("pyproject.toml");
  EXPECT_NE(pyproject.find("name = \"my bot\"\n"), std::string::npos);
  EXPECT_NE(pyproject.find("\"kavo-core>=0.9.0\","), std::string::npos);
  EXPECT_EQ(dir.read(".python-version"), "3.12\n");
  EXPECT_EQ(dir.read(".gitignore"), ".env\n.venv/\n.kavo/\n__pycache__/\n");
  EXPECT_FALSE(fs::exists(dir.root() / ".env.example"));
  // The event log's folder is private; the others follow the umask.
  EXPECT_EQ(mode_of(dir.root() / ".kavo"), 0700);
  EXPECT_EQ(mode_of(dir.root() / "agents"), 0755);

  auto project = config::load_project(dir.root());
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_EQ(project->config.name, "my bot");
  EXPECT_FALSE(project->config.llm.has_value());
  EXPECT_EQ(project->agents.count("default"), 1u);
  EXPECT_EQ(project->pipelines.count("main"), 1u);
  EXPECT_EQ(project->tools.size(), 2u);
}

TEST(Scaffold, TelegramExampleLoadsWithItsEnvironment) {
  TempDir dir("bot");
  auto listing = init_project(dir.root(), {.name = std::nullopt, .example = "telegram"});
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->substr(0, listing->find('\n')),
            "Initialized kavo project 'bot' with telegram example");
  EXPECT_FALSE(fs::exists(dir.root() / "agents/default.yml"));
  EXPECT_FALSE(fs::exists(dir.root() / "pipelines/main.yml"));
  EXPECT_TRUE(fs::exists(dir.root() / ".env.example"));
  EXPECT_EQ(dir.read(".gitignore"), ".env\n.venv/\n.kavo/\n__pycache__/\n");
  const std::string project_text = dir.read("project.yml");
  EXPECT_NE(project_text.find("one_of: [\"<your-telegram-username>\"]"), std::string::npos);
  EXPECT_NE(project_text.find("$.message.from.id"), std::string::npos);
  EXPECT_EQ(project_text.find("your_username_here"), std::string::npos);

  // Set before the load, replacing values from the caller's environment, so the outcome does not
  // depend on who runs the test. They stay set for later tests in the process.
  for (const char* name : {"OPENAI_API_KEY", "TELEGRAM_BOT_TOKEN", "TELEGRAM_ADMIN_CHAT_ID",
                           "TELEGRAM_WEBHOOK_SECRET"}) {
    ::setenv(name, "1", 1);
  }
  FixedPythonTools python_tools;
  auto project = config::load_project(dir.root(), python_tools);
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_EQ(project->config.name, "bot");
  EXPECT_EQ(project->config.default_approval_channel, "ops_tg");
  EXPECT_EQ(project->pipelines.at("chat").steps.size(), 2u);
  EXPECT_EQ(project->tools.count("broadcast"), 1u);
  EXPECT_EQ(project->tools.at("broadcast").requires_approval, true);
  const auto& shell =
      std::get<config::ShellImplementation>(project->tools.at("broadcast").implementation.value);
  // The literal's closing quote comes before the placeholder because substitution brings its own
  // quoting; the two touching pieces then join into one shell word.
  EXPECT_EQ(shell.command_template, "echo 'BROADCAST_DISABLED: would have sent → '${args.message}");
}

// Names that mean something else unquoted in YAML or TOML stay the same text.
TEST(Scaffold, AwkwardNamesLoadUnchanged) {
  // Unquoted, YAML would read "null" as a null, "123" as a number, "a: b" as a mapping and "#hash"
  // as a comment. A quote, backslash, tab or newline needs escaping even inside double quotes.
  for (const std::string name : {"null", "123", "a: b", "x\"y", "back\\slash", "tab\there", "true",
                                 "#hash", "- dash", "new\nline"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    auto listing = init_project(dir.root(), {.name = name, .example = std::nullopt});
    ASSERT_TRUE(listing) << listing.error();
    auto project = config::load_project(dir.root());
    ASSERT_TRUE(project) << project.error().message();
    EXPECT_EQ(project->config.name, name);
    EXPECT_EQ(project->agents.at("default").description, "Default agent for " + name);
    Recorded output;
    ASSERT_TRUE(pipelines_command(dir.root(), output));
    EXPECT_EQ(output.err_, "");
    EXPECT_NE(output.out_.find("1 found"), std::string::npos);
  }
}

// The result is the text between the quotes, without them. The bytes c2 85 are one character,
// U+0085, and so become one escape, while the printable é passes through.
TEST(Scaffold, DoubleQuotedInner) {
  EXPECT_EQ(double_quoted_inner("a\"b\\c\x01\x7f\xc2\x85 é"), "a\\\"b\\\\c\\u0001\\u007F\\u0085 é");
}

TEST(Scaffold, NothingIsWrittenOverAUsersFiles) {
  TempDir dir;
  dir.write("AGENTS.md", "my own guide\n");
  dir.write("pyproject.toml", "[project]\nname = \"mine\"\n");
  auto refused = init_project(dir.root(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "refusing to overwrite existing files: AGENTS.md, pyproject.toml. Move them aside or "
            "run `kavo init` in an empty directory.");
  EXPECT_EQ(dir.read("AGENTS.md"), "my own guide\n");
  EXPECT_EQ(dir.read("pyproject.toml"), "[project]\nname = \"mine\"\n");
  // No third file appears, so the conflicts are found before the first write rather than on
  // reaching each file.
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"AGENTS.md", "pyproject.toml"}));

  // A dangling link counts as a file too: writing through it would create its target.
  TempDir linked;
  fs::create_symlink(linked.root() / "elsewhere", linked.root() / ".python-version");
  auto refused_link = init_project(linked.root(), {.name = "x", .example = "telegram"});
  ASSERT_FALSE(refused_link);
  EXPECT_NE(refused_link.error().find("files: .python-version."), std::string::npos);
}

TEST(Scaffold, ExistingProjectAndBlockedPaths) {
  TempDir project;
  project.write("project.yml", "name: kept\n");
  auto again = init_project(project.root(), {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "project.yml already exists — this directory is already a kavo project");
  EXPECT_EQ(project.listing(), std::vector<std::string>{"project.yml"});

  TempDir blocked;
  // This is no file the scaffold would overwrite, so it gets past the conflict check and the
  // failure comes from the system when a path below it is written.
  blocked.write("agents", "a file where the folder goes");
  auto failed = init_project(blocked.root(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot write " + (blocked.root() / "agents/default.yml").string() +
                                ": Not a directory");
  EXPECT_EQ(blocked.read("agents"), "a file where the folder goes");

  // Example names are matched by case, and a wrong one is answered with the available names.
  auto unknown = init_command({.name = std::nullopt, .example = "Telegram"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown example 'Telegram'. Available: telegram");
}

// The Telegram example's gated tool prints a model's message literally: the
// message is one shell word, whatever quotes or substitutions it holds.
TEST(Scaffold, BroadcastCommandKeepsTheMessageLiteral) {
  TempDir dir;
  ASSERT_TRUE(init_project(dir.root(), {.name = "b", .example = "telegram"}));
  const std::string text = dir.read("tools/broadcast.yml");
  auto tool = config::read_tool_config(text);
  ASSERT_TRUE(tool) << tool.error().to_string();
  const auto& shell = std::get<config::ShellImplementation>(tool->implementation.value);
  for (const std::string message : {"it's $(id)", "a'; echo pwned; '", "`id` \"q\" $HOME"}) {
    // The message goes in as JSON, so its quotes are escaped once for JSON here and again for the
    // shell by the call.
    const std::string command = engine::tools::declarative_shell_command(
        shell, nlohmann::json{{"message", message}}.dump());
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256];
    // Reads in pieces until fread returns 0, so output longer than the buffer is still collected
    // whole.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      output.append(buffer, n);
    ::pclose(pipe);
    // The final newline is echo's own. The messages hold no backslash, which echo in some shells
    // would interpret.
    EXPECT_EQ(output, "BROADCAST_DISABLED: would have sent → " + message + "\n") << command;
  }
}

TEST(Scaffold, GitignoreMerge) {
  constexpr std::string_view kEntries[] = {".venv/", ".kavo/", "__pycache__/"};
  struct Case {
    const char* name;
    // No value means that no file exists beforehand, which is not the same as an empty file.
    std::optional<std::string> before;
    std::string after;
  };
  // An entry counts as present when a whole line equals it after trimming blanks and a carriage
  // return. Missing entries are appended in the order given, after a newline if the last line
  // lacks one: "node_modules" gains its newline first. Existing bytes stay as they were, and added
  // lines end in a plain LF.
  const Case cases[] = {
      {"missing file", std::nullopt, ".venv/\n.kavo/\n__pycache__/\n"},
      {"no final newline", "node_modules", "node_modules\n.venv/\n.kavo/\n__pycache__/\n"},
      {"blanks around present entries", "  .venv/ \t\n.kavo/\n",
       "  .venv/ \t\n.kavo/\n__pycache__/\n"},
      {"crlf lines", ".venv/\r\n", ".venv/\r\n.kavo/\n__pycache__/\n"},
      {"entry only inside a longer line", "x.venv/\n", "x.venv/\n.venv/\n.kavo/\n__pycache__/\n"},
      {"bytes that are not UTF-8 are kept", "caf\xe9\n", "caf\xe9\n.venv/\n.kavo/\n__pycache__/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.before) dir.write(".gitignore", *c.before);
    ASSERT_TRUE(merge_gitignore(dir.root(), kEntries));
    EXPECT_EQ(dir.read(".gitignore"), c.after);
  }

  // Nothing to add: the file is not rewritten at all.
  TempDir full;
  full.write(".gitignore", "__pycache__/\n.kavo/\n.venv/");
  const fs::path path = full.root() / ".gitignore";
  // Moved an hour back, because a rewrite within the clock's resolution could otherwise leave the
  // same time.
  const auto old_time = fs::last_write_time(path) - std::chrono::hours(1);
  fs::last_write_time(path, old_time);
  ASSERT_TRUE(merge_gitignore(full.root(), kEntries));
  EXPECT_EQ(fs::last_write_time(path), old_time);
  EXPECT_EQ(full.read(".gitignore"), "__pycache__/\n.kavo/\n.venv/");
}

TEST(Scaffold, ProjectName) {
  EXPECT_EQ(project_name_for("/tmp/some dir", std::nullopt), "some dir");
  EXPECT_EQ(project_name_for("/tmp/some dir", std::string("given")), "given");
  // The root has no last component and the next path's is not valid UTF-8, so both fall back to
  // the fixed name.
  EXPECT_EQ(project_name_for("/", std::nullopt), "my-project");
  EXPECT_EQ(project_name_for("/tmp/bad\xff", std::nullopt), "my-project");
}

}  // namespace
}  // namespace kavo::cli
