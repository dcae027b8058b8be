#include "engine/tools/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "util/file/open_beneath.hpp"
#include "util/id/uuid.hpp"
#include "util/process/unique_fd.hpp"

namespace kavo::engine::tools {
namespace {

constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kHardLink = "the file has another name (a hard link)";

std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

std::expected<void, std::string> write_all(int fd, std::string_view left) {
  while (!left.empty()) {
    ssize_t wrote = ::write(fd, left.data(), left.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    left.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// Room on disk for `size` bytes from the file's start, its length unchanged.
// A file system that cannot reserve room (or a file on none: /proc, FUSE)
// says so with one of these, and is written without a reservation.
std::expected<void, std::string> reserve(int fd, std::size_t size) {
  if (size == 0) return {};
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == ENODEV) return {};
    return std::unexpected(system_text(errno));
  }
  return {};
}

// The file's new contents written over its old ones through an open
// descriptor. The room for them is taken first, so a full file system fails
// the write before a byte of the old contents is lost ("No space left on
// device"); the file is cut to its new length only once they are written.
std::expected<void, std::string> overwrite(int fd, std::string_view content) {
  if (auto room = reserve(fd, content.size()); !room) return room;
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(system_text(errno));
  if (auto done = write_all(fd, content); !done) return done;
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    return std::unexpected(system_text(errno));
  }
  return {};
}

// The file at the judged name, opened for writing without being cut: the open
// is the proof that kavo's user may write it as an in-place write would (its
// mode and ACL, a read-only mount, an immutable flag, a program being run), and
// the file is read through the descriptor from then on.
struct OldFile {
  util::UniqueFd fd;
  struct stat info{};
};

// A regular file without another name: writing it changes no other file.
std::expected<void, std::string> check_sole_regular_file(OldFile& old) {
  if (::fstat(old.fd.get(), &old.info) != 0) return std::unexpected(system_text(errno));
  if (!S_ISREG(old.info.st_mode)) return std::unexpected(std::string(kNotRegular));
  if (old.info.st_nlink > 1) return std::unexpected(std::string(kHardLink));
  return {};
}

// Nothing when no file has the name. A symbolic link fails the open (ELOOP),
// and it does not wait: a FIFO that nobody reads would block for ever (ENXIO).
std::expected<std::optional<OldFile>, std::string> open_old_file(int parent,
                                                                 const std::string& name) {
  OldFile old;
  old.fd = util::UniqueFd(
      ::openat(parent, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!old.fd) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ENXIO) return std::unexpected(std::string(kNotRegular));
    return std::unexpected(system_text(errno));
  }
  if (auto checked = check_sole_regular_file(old); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return old;
}

// A name beside the file for its new contents, unlikely to be taken.
std::string fresh_name() {
  return ".kavo-write-" + util::Uuid::new_v4().to_string();
}

enum class Renamed { yes, not_here };

// Writes the new contents to a fresh file beside the judged name, gives it the
// old file's owner, group and mode, and renames it into place. No file that
// exists is written, so a name swapped in meanwhile (a hard link to a file
// elsewhere, a symbolic link) loses that name at most; its contents stay as
// they were. `not_here` when the old file cannot be replaced so: kavo's user
// may not add a name to the folder, or may not give the new file the old
// one's owner or group.
std::expected<Renamed, std::string> rename_new_file(int parent, const std::string& name,
                                                    std::string_view content,
                                                    const struct stat* old) {
  const mode_t mode = old ? old->st_mode & 0777 : 0666;
  const std::string temporary = fresh_name();
  // Made with no more permissions than the old file had, so its new contents
  // are never open to more users than the old ones were.
  util::UniqueFd fd(::openat(parent, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    if (old && (errno == EACCES || errno == EPERM)) return Renamed::not_here;
    return std::unexpected(system_text(errno));
  }
  const auto fail = [&](std::string why) {
    ::unlinkat(parent, temporary.c_str(), 0);
    return std::unexpected(std::move(why));
  };
  if (old) {
    struct stat made{};
    if (::fstat(fd.get(), &made) != 0) return fail(system_text(errno));
    if ((made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
        ::fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
      ::unlinkat(parent, temporary.c_str(), 0);
      return Renamed::not_here;
    }
    // The umask may have taken bits the old file had.
    if ((made.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
      return fail(system_text(errno));
    }
  }
  if (auto done = write_all(fd.get(), content); !done) return fail(std::move(done.error()));
  if (::close(fd.release()) != 0) return fail(system_text(errno));
  if (::renameat(parent, temporary.c_str(), parent, name.c_str()) != 0) {
    return fail(system_text(errno));
  }
  return Renamed::yes;
}

// The old file rewritten through the descriptor that proved it writable. This
// is the way in a folder kavo's user cannot write, where no name can be added
// or removed, so no other file can be swapped in; and for a file whose owner
// the new one could not keep. It is checked once more for a second name just
// before it is written.
std::expected<void, std::string> rewrite_old_file(OldFile& old, std::string_view content) {
  if (auto checked = check_sole_regular_file(old); !checked) return checked;
  if (auto done = overwrite(old.fd.get(), content); !done) return done;
  if (::close(old.fd.release()) != 0) return std::unexpected(system_text(errno));
  return {};
}

// The judged name's file replaced by one with the new contents where that
// keeps what the old file had (see rename_new_file), else rewritten in place.
std::expected<void, std::string> replace_file(int parent, const std::string& name,
                                              std::string_view content) {
  if (name.empty()) return std::unexpected(system_text(EISDIR));
  auto old = open_old_file(parent, name);
  if (!old) return std::unexpected(std::move(old.error()));
  auto renamed = rename_new_file(parent, name, content, *old ? &(*old)->info : nullptr);
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  if (*renamed == Renamed::yes) return {};
  return rewrite_old_file(**old, content);
}

}  // namespace

// A write a person approved goes where the path leads, links included, and
// replaces the file's contents in place. It opens without waiting: a FIFO
// without a reader would block for ever.
std::expected<void, std::string> write_file_in_place(const std::string& full,
                                                     const std::string& content) {
  std::filesystem::path parent = std::filesystem::path(full).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected("failed to create directories: " + error.message());
  }
  const auto failed = [&](std::string why) {
    return std::unexpected("failed to write " + full + ": " + std::move(why));
  };
  util::UniqueFd fd(::open(full.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  // ENXIO: a FIFO that nobody reads.
  if (!fd && errno == ENXIO) return failed(std::string(kNotRegular));
  if (!fd) return failed(system_text(errno));
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return failed(system_text(errno));
  if (!S_ISREG(info.st_mode)) return failed(std::string(kNotRegular));
  if (auto done = overwrite(fd.get(), content); !done) return failed(done.error());
  if (::close(fd.release()) != 0) return failed(system_text(errno));
  return {};
}

// The missing directories above the judged file are made under the judged
// directory through no symbolic link, then the file is replaced (see
// replace_file).
std::expected<void, std::string> write_confined_file(const std::string& full,
                                                     const ConfinedFile& judged,
                                                     const std::string& content) {
  const auto slash = judged.relative.rfind('/');
  const std::string name =
      slash == std::string::npos ? judged.relative : judged.relative.substr(slash + 1);
  auto dir = util::open_directory_without_links(judged.directory);
  if (!dir) return std::unexpected("failed to create directories: " + dir.error().message());
  util::UniqueFd parent;
  if (slash != std::string::npos) {
    auto made = util::make_directories_beneath(dir->get(), judged.relative.substr(0, slash));
    if (!made) return std::unexpected("failed to create directories: " + made.error().message());
    parent = std::move(*made);
  } else {
    parent = std::move(*dir);
  }
  if (auto done = replace_file(parent.get(), name, content); !done) {
    return std::unexpected("failed to write " + full + ": " + done.error());
  }
  return {};
}

}  // namespace kavo::engine::tools
