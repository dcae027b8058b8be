#include "util/file/file_presence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavo::util {
namespace {

std::unexpected<std::string> refused(const std::filesystem::path& path, int error) {
  return std::unexpected(path.string() + ": " + std::strerror(error));
}

}  // namespace

std::expected<FilePresence, std::string> probe_file_for_reading(const std::filesystem::path& path) {
  struct stat entry{};
  if (::lstat(path.c_str(), &entry) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return FilePresence::Missing;
    return refused(path, error);
  }
  struct stat target{};
  if (::stat(path.c_str(), &target) != 0) {
    const int error = errno;
    if (error == ENOENT) return FilePresence::Present;
    return refused(path, error);
  }
  if (!S_ISREG(target.st_mode)) return FilePresence::Present;
  // Opening is the one test that answers for every rule of access (modes,
  // ACLs, a security module's); nothing is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return refused(path, errno);
  ::close(fd);
  return FilePresence::Present;
}

}  // namespace kavo::util
