// Fuzz target: a project folder written from the input (project.yml up to the
// first NUL byte, one pipeline file after it) and loaded from disk, with limits
// small enough that the size limit and the expansion limit are reachable. Any
// input must give a project or an error, and an error's span must lie within
// its text.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/loader.hpp"

namespace {

namespace fs = std::filesystem;

// The folder of every input, removed when the run ends (libFuzzer returns
// from its runs through exit(), which destroys it).
class ProjectFolder {
 public:
  ProjectFolder() {
    std::string pattern = (fs::temp_directory_path() / "kavo-load-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "pipelines");
    // A long value, so that a few placeholders reach the expansion limit.
    ::setenv("KAVO_FUZZ_LONG", std::string(1000, 'x').c_str(), 1);
  }
  ~ProjectFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ProjectFolder(const ProjectFolder&) = delete;
  ProjectFolder& operator=(const ProjectFolder&) = delete;
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

const fs::path& project_root() {
  static const ProjectFolder folder;
  return folder.root();
}

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavo::config;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const fs::path& root = project_root();
  write(root / "project.yml", input.substr(0, cut));
  write(root / "pipelines" / "p.yml",
        cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));

  NoPythonTools none;
  const LoadLimits limits{.max_file_bytes = 2048, .max_substituted_bytes = 8192};
  auto project = load_project(root, none, limits);
  if (project) return 0;
  (void)project.error().message();
  if (const auto* yaml = project.error().get_if<ConfigError::InvalidYaml>()) {
    if (yaml->span.offset > yaml->source->text.size()) __builtin_trap();
  }
  return 0;
}
