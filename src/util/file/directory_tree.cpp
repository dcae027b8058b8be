#include "util/file/directory_tree.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace kavo::util {

namespace {
constexpr std::string_view kRuntimeDirName = ".kavo";
}

std::expected<void, std::string> make_directory_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  const mode_t mode = dir.filename() == kRuntimeDirName ? 0700 : 0777;
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int error = errno;
    // Someone may have made the folder meanwhile; a plain file of that name
    // is no folder to work in.
    if (error == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return std::unexpected(std::string(std::strerror(error)));
  }
  return {};
}

}  // namespace kavo::util
