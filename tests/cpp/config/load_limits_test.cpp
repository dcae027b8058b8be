// A small hostile or careless project must not cost the loader unbounded time
// or memory, nor end the process: large files are refused before they are
// read, placeholders may not fill a text past the alias budget, and running
// out of memory is an error of the load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "config/loader.hpp"
#include "project_dir.hpp"

namespace kavo::config {
namespace {

namespace fs = std::filesystem;

const std::string kProject = "name: demo\n";

// A file of `size` bytes that takes no room on disk.
void sparse_file(const std::string& path, off_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path).close();
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

TEST(LoadLimits, LargeFilesAreRefusedBeforeTheyAreRead) {
  struct SizeCase {
    const char* name;
    const char* file;
    off_t size;
  };
  const SizeCase cases[] = {
      {"a 2 GiB project.yml", "project.yml", off_t{2} << 30},
      {"an agent one byte over 16 MiB", "agents/big.yml", (off_t{16} << 20) + 1},
      {"a tool far over", "tools/huge.yaml", off_t{1} << 40},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectDir dir({{"project.yml", kProject}});
    sparse_file(dir.path(c.file), c.size);
    auto result = load_project(dir.root());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "failed to read config file: " + dir.path(c.file));
    const auto* read = result.error().get_if<ConfigError::ReadFile>();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->source.message(), "larger than 16 MiB");
  }
}

TEST(LoadLimits, AFileOfExactlyTheLimitIsRead) {
  const std::string head = "name: flow\nsteps: []\n#";
  NoPythonTools none;
  for (const std::size_t size : {std::size_t{1024}, std::size_t{1025}}) {
    SCOPED_TRACE(size);
    ProjectDir dir({{"project.yml", kProject},
                    {"pipelines/p.yml", head + std::string(size - head.size(), 'x')}});
    auto result = load_project(dir.root(), none, LoadLimits{.max_file_bytes = 1024});
    if (size == 1024) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    const auto* read = result.error().get_if<ConfigError::ReadFile>();
    ASSERT_NE(read, nullptr) << result.error().message();
    EXPECT_EQ(read->path, dir.path("pipelines/p.yml"));
    EXPECT_EQ(read->source.message(), "larger than 1 KiB");
  }
}

// The two reproductions: a 1 MiB variable used 2 000 times in a pipeline file,
// and a 100 kB environment value used 200 000 times in project.yml. Each load
// stops at the placeholder that passes 64 MiB.
TEST(LoadLimits, PlaceholdersRepeatingALongValueStopAtTheBudget) {
  constexpr std::size_t kBudget = 64u << 20;
  struct ExpansionCase {
    const char* name;
    std::string value;
    std::string placeholder;
    int uses;
    const char* file;  // the file holding the placeholders
  };
  const ExpansionCase cases[] = {
      {"variable in a pipeline", std::string(1u << 20, 'v'), "${big}", 2'000, "pipelines/p.yml"},
      {"environment in project.yml", std::string(100'000, 'e'), "${env.KAVO_T_BIG}", 200'000,
       "project.yml"},
  };
  for (const ExpansionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("KAVO_T_BIG", c.value.c_str(), 1);
    const std::string head = "name: p\nnote: ";
    std::string text = head;
    for (int i = 0; i < c.uses; ++i) text += c.placeholder;
    const std::string project = std::string(c.file) == "project.yml"
                                    ? text
                                    : kProject + "variables:\n  big: " + c.value + "\n";
    ProjectDir dir({{"project.yml", project}});
    if (std::string(c.file) != "project.yml") dir.write(c.file, text);

    auto result = load_project(dir.root());
    ::unsetenv("KAVO_T_BIG");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "invalid YAML in " + dir.path(c.file));
    const auto* yaml = result.error().get_if<ConfigError::InvalidYaml>();
    ASSERT_NE(yaml, nullptr);
    EXPECT_EQ(yaml->message, "repetition limit exceeded");
    // The k-th value makes the text size(text) + k * (value - placeholder).
    const std::size_t growth = c.value.size() - c.placeholder.size();
    const std::size_t crossing = (kBudget - text.size()) / growth + 1;
    EXPECT_EQ(yaml->span.offset, head.size() + (crossing - 1) * c.placeholder.size());
    EXPECT_EQ(yaml->span.length, c.placeholder.size());
  }
}

class ExhaustedDiscovery final : public PythonToolDiscovery {
 public:
  std::vector<std::string> discover_tool_names(const fs::path&) override { throw std::bad_alloc(); }
};

// An allocation failure outside any one file still ends the load, not the process.
TEST(LoadLimits, RunningOutOfMemoryIsALoadError) {
  ProjectDir dir({{"project.yml", kProject}});
  ExhaustedDiscovery discovery;
  auto result = load_project(dir.root(), discovery);
  ASSERT_FALSE(result.has_value());
  const auto* read = result.error().get_if<ConfigError::ReadFile>();
  ASSERT_NE(read, nullptr) << result.error().message();
  EXPECT_EQ(read->source, std::make_error_code(std::errc::not_enough_memory));
}

}  // namespace
}  // namespace kavo::config
