/*
 * Runs the lookups that commands share before doing their work: the project folder, the project
 * itself, its event store and the approval channel. The fixture gives each test an empty folder,
 * and the tests write project.yml into it, often several times, to move through the outcomes.
 * Failures come back as error text in a std::expected, so they are compared like ordinary values.
 */
#include "cli/setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace kavo::cli {
namespace {

namespace fs = std::filesystem;
using events::store::StoreBackend;

// A new folder for each test, since gtest builds a new fixture object every time; nothing written
// by one test is seen by the next.
class ProjectFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavo-setup-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Makes missing parent folders and replaces earlier content, which is what lets a loop rewrite
  // project.yml for each case.
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }

  fs::path root_;
};

TEST_F(ProjectFolder, LocateStoreWithoutProjectReadsNothing) {
  // An unreadable project folder would fail any read; nothing is read here.
  auto backend = locate_project_store(root_ / "absent");
  ASSERT_TRUE(backend.has_value());
  EXPECT_EQ(*backend, StoreBackend(StoreBackend::Sqlite{root_ / "absent" / ".kavo" / "events.db"}));
}

TEST_F(ProjectFolder, LocateStoreOutcomesOfTheProjectSetting) {
  struct Case {
    std::string project_yml;
    std::expected<StoreBackend, std::string> expected;
  };
  // A relative sqlite path is taken from the project folder: "data/log.db" becomes root_ / "data"
  // / "log.db".
  const Case cases[] = {
      {"name: demo\n", StoreBackend::Sqlite{root_ / ".kavo" / "events.db"}},
      {"name: demo\nstore: sqlite:data/log.db\n", StoreBackend::Sqlite{root_ / "data" / "log.db"}},
      {"name: demo\nstore: mysql://x\n",
       std::unexpected("project.store: unsupported store URL `mysql://x` in project.yml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project_yml);
    write("project.yml", c.project_yml);
    EXPECT_EQ(locate_project_store(root_), c.expected);
  }
  // Kept out of the table because the message goes on with the parser's own wording, so just its
  // start is compared.
  write("project.yml", "name: [unclosed\n");
  auto broken = locate_project_store(root_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("failed to load project: ")) << broken.error();
}

TEST_F(ProjectFolder, RequireProject) {
  auto missing = require_project(root_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "no project.yml found in " + root_.string() + ". Run `kavo init` first.");

  write("project.yml", "name: [unclosed\n");
  auto broken = require_project(root_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("failed to load project: ")) << broken.error();

  write("project.yml", "name: demo\n");
  auto loaded = require_project(root_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->config.name, "demo");
}

TEST_F(ProjectFolder, RequireStoreFile) {
  const fs::path db = root_ / ".kavo" / "events.db";
  EXPECT_EQ(require_store_file(StoreBackend::Sqlite{db}),
            std::unexpected("no event store found at " + db.string() +
                            ". Run a pipeline first or check --dir."));
  // An empty file is enough: the check is for existence, and the database is not opened.
  write(".kavo/events.db", "");
  EXPECT_TRUE(require_store_file(StoreBackend::Sqlite{db}).has_value());
  // A networked location is handed on unchecked.
  EXPECT_TRUE(require_store_file(StoreBackend::Postgres{"postgres://db/x"}).has_value());
}

TEST_F(ProjectFolder, ApprovalChannelNameFromTheFlagAndTheProject) {
  const std::string plain = "name: demo\n";
  const std::string configured = "name: demo\napprovals:\n  - {type: terminal, name: ops}\n";
  const std::string with_default = configured + "default_approval_channel: ops\n";
  struct Case {
    std::string project_yml;
    std::optional<std::string> flag;
    std::optional<std::string> expected;
  };
  // Without configured approvals the terminal is the default. With some configured but no default
  // named, nothing is chosen. A flag beats the project's default, and "terminal" is accepted even
  // though the configured channel is called "ops".
  const Case cases[] = {
      {plain, std::nullopt, "terminal"},
      {configured, std::nullopt, std::nullopt},
      {with_default, std::nullopt, "ops"},
      {with_default, "terminal", "terminal"},
      // Judged again, and refused, when the channels start.
      {with_default, "Terminal", std::nullopt},
      {plain, "webhook", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project_yml + " flag " + c.flag.value_or("(none)"));
    write("project.yml", c.project_yml);
    auto project = require_project(root_);
    ASSERT_TRUE(project.has_value()) << project.error();
    EXPECT_EQ(resolve_approval_channel(c.flag, *project), c.expected);
  }
}

TEST(ResolveProjectDir, DirIsKeptAsGivenElseTheWorkingDirectory) {
  // A relative folder is not made absolute, so paths built from it stay as the user typed them.
  EXPECT_EQ(resolve_project_dir(fs::path("rel/dir")), fs::path("rel/dir"));
  EXPECT_EQ(resolve_project_dir(std::nullopt), fs::current_path());
}

}  // namespace
}  // namespace kavo::cli
