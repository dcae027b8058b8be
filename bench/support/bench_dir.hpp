// A temporary folder that lives as long as the benchmark program and is removed
// with everything in it when the program ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kavo::bench {

class BenchDir {
 public:
  // `tag` names the benchmark in the folder's name, so leftovers of a killed run
  // can be told apart.
  explicit BenchDir(std::string_view tag) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("kavo-bench-" + std::string(tag) + "-XXXXXX"))
            .string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kavo::bench
