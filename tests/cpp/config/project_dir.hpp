// A throw-away project folder for the loader's tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace kavo::config {

// Built from relative path -> file text; removed with everything in it.
class ProjectDir {
 public:
  explicit ProjectDir(const std::map<std::string, std::string>& files) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavo-loader-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const auto& [path, text] : files) write(path, text);
  }
  ~ProjectDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void write(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path, std::ios::binary) << text;
  }
  const std::filesystem::path& root() const { return root_; }
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }

 private:
  std::filesystem::path root_;
};

}  // namespace kavo::config
