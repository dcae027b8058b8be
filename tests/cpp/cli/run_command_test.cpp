// `kavo run` run in this process, as the command line does, where no thread
// can be started: the command ends through its error exit, and the run it
// started is recorded as failed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/dispatch.hpp"
#include "events/store/sqlite_store.hpp"
#include "refused_thread_starts.hpp"
#include "util/async/runtime.hpp"

namespace kavo::cli {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The project of the run: one shell step, judged by the shell policy, whose
// verdict is blocking work.
fs::path make_project() {
  const fs::path root =
      fs::path(::testing::TempDir()) / ("kavo-run-refused-" + std::to_string(::getpid()));
  fs::remove_all(root);
  write_file(root / "project.yml", "name: l\npolicy: {enabled: true, allow: ['*']}\n");
  write_file(root / "pipelines" / "one.yml",
             "name: one\nsteps:\n  - id: s\n    tool: execute_shell_command\n"
             "    args: {command: 'echo hi'}\n");
  return root;
}

std::vector<events::Event> logged_events(const fs::path& root) {
  auto store = events::store::SqliteEventStore::open(root / ".kavo" / "events.db");
  if (!store) return {};
  util::CurrentThreadRuntime runtime;
  auto all = runtime.block_on(store->read_all(0, 1000));
  return all ? *all : std::vector<events::Event>{};
}

// The death test's child runs this test again from its start: the project
// made by the parent is handed down through the environment.
constexpr const char* kProjectVariable = "KAVO_TEST_REFUSED_RUN_PROJECT";

TEST(RunCommand, ARefusedThreadStartEndsTheCommandWithAnErrorAndTheRunRecordedFailed) {
  const char* given = std::getenv(kProjectVariable);
  const fs::path root = given != nullptr ? fs::path(given) : make_project();
  ::setenv(kProjectVariable, root.c_str(), 1);
  const std::vector<std::string> argv = {"kavo", "--no-venv", "run", "one", "-d", root.string()};

  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("HOME", root.c_str(), 1);
        kavo::testing::RefusedThreadStarts refused;
        run_command_line(argv);
      },
      ::testing::ExitedWithCode(1),
      "error: .*cannot start a thread for blocking work: Resource temporarily unavailable");
  GTEST_FLAG_SET(death_test_style, style);
  ::unsetenv(kProjectVariable);

  bool completed = false;
  for (const auto& event : logged_events(root)) {
    if (const auto* done = event.kind.get_if<events::PipelineCompleted>()) {
      completed = true;
      EXPECT_FALSE(done->success);
      ASSERT_TRUE(done->error.has_value());
      EXPECT_NE(done->error->find("cannot start a thread"), std::string::npos) << *done->error;
    }
  }
  EXPECT_TRUE(completed) << "the run was left open";
  fs::remove_all(root);
}

}  // namespace
}  // namespace kavo::cli
