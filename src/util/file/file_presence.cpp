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
  // Asked of the kernel, never by opening the file: closing any descriptor of
  // it drops every lock this process holds on it, and a process that already
  // has the log open (a second Runtime in one program) would lose SQLite's
  // locks and let another process delete the write-ahead log under it. The
  // effective ids count, and so do ACLs and a security module's rules.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) return refused(path, errno);
  return FilePresence::Present;
}

bool file_missing(const std::filesystem::path& path) {
  auto presence = probe_file_for_reading(path);
  return presence && *presence == FilePresence::Missing;
}

}  // namespace kavo::util
