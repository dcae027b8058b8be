/*
 * Opens files and makes directories relative to a directory descriptor, leaving the path rules to
 * the kernel where openat2 is available and walking component by component where it is not.
 * open_directory_without_links gives a starting descriptor for an absolute path; it and
 * make_directories_beneath both go through open_beneath. Directories on the way are opened with
 * O_PATH and owned by UniqueFd, while the caller's `dir` is only borrowed.
 */
#include "util/file/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kavo::util {
namespace {

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

// Empty parts are dropped, so `a//b/` gives `a` and `b`, and a path of slashes alone gives none.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = std::min(path.find('/', start), path.size());
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

int open_nofollow(int dir, const std::string& name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The walk for kernels without openat2: every directory on the way is opened
// by itself with O_NOFOLLOW, so a link anywhere fails the open.
std::expected<UniqueFd, std::error_code> walk_beneath(int dir, std::string_view relative, int flags,
                                                      mode_t mode) {
  const auto parts = components_of(relative);
  if (parts.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  UniqueFd held;
  int at = dir;
  // Stops short of the last component, which is opened with the caller's flags and mode.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..")
      return std::unexpected(std::make_error_code(std::errc::cross_device_link));
    if (parts[i] == ".") continue;
    // O_PATH asks for no read permission on the directory, so one that may only be passed through
    // still works.
    UniqueFd next(open_nofollow(at, parts[i], O_PATH | O_DIRECTORY, 0));
    if (!next) return std::unexpected(last_error());
    // Replaced only after the open above, because `at` may refer to the descriptor that `held`
    // owned until now.
    held = std::move(next);
    at = held.get();
  }
  if (parts.back() == "..")
    return std::unexpected(std::make_error_code(std::errc::cross_device_link));
  UniqueFd fd(open_nofollow(at, parts.back(), flags, mode));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_beneath(int dir, std::string_view relative, int flags,
                                                      mode_t mode) {
  // The system call needs a terminating null, which a view does not promise.
  const std::string path(relative);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // openat2 answers EAGAIN when a rename or mount during the lookup kept it from vouching for
    // the path, so the same call is made again.
    if (errno == EINTR || errno == EAGAIN) continue;
    // ENOSYS: a kernel before 5.6; EPERM: a sandbox that filters the call.
    // The walk gives the real error, if any.
    if (errno != ENOSYS && errno != EPERM) return std::unexpected(last_error());
    return walk_beneath(dir, relative, flags, mode);
  }
}

std::expected<UniqueFd, std::error_code> open_directory_without_links(std::string_view path) {
  if (!path.starts_with('/'))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(last_error());
  // RESOLVE_BENEATH refuses absolute paths, so the leading slashes go: `//a/b` becomes `a/b`.
  // Slashes alone mean the root itself.
  const auto inner = path.find_first_not_of('/');
  if (inner == std::string_view::npos) return root;
  return open_beneath(root.get(), path.substr(inner), O_PATH | O_DIRECTORY);
}

// An empty `relative` yields a duplicate of `dir`. When a later component fails, the directories
// already made stay.
std::expected<UniqueFd, std::error_code> make_directories_beneath(int dir,
                                                                  std::string_view relative) {
  // A duplicate lets `held` be replaced at each step while the caller's descriptor stays open.
  UniqueFd held(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!held) return std::unexpected(last_error());
  for (const auto& part : components_of(relative)) {
    if (part == "..") return std::unexpected(std::make_error_code(std::errc::cross_device_link));
    if (part == ".") continue;
    // EEXIST does not prove a directory, since a file or link may bear the name; the open below
    // decides.
    if (::mkdirat(held.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(last_error());
    }
    auto next = open_beneath(held.get(), part, O_PATH | O_DIRECTORY);
    if (!next) return std::unexpected(next.error());
    held = std::move(*next);
  }
  return held;
}

}  // namespace kavo::util
