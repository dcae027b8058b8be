/*
 * Reads files and descriptors into memory under a byte limit. The head readers cut the input at
 * the limit and report whether more follows; the others fail with too_large_error. Paths go
 * through open_regular, so directories, FIFOs and devices are refused before a byte is read, while
 * descriptors are read from their current position and stay open for the caller. Both read loops
 * ask for one byte past the limit, because only that byte tells a full input from a longer one.
 */
#include "util/file/read_bounded.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

namespace kavo::util {
namespace {

// Carries the limit inside the code itself, so the message needs no other state.
class SizeLimitCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "input size limit"; }
  // The code is one more than the limit in bytes: a code of 0 would mean success.
  std::string message(int code) const override {
    const int limit = code - 1;
    constexpr int kKiB = 1024;
    constexpr int kMiB = 1024 * kKiB;
    // A limit of 1,048,576 has the code 1,048,577 and reads "larger than 1 MiB"; 1,536 fits
    // neither unit and is given in bytes. Zero divides evenly by both, hence the test for `limit >
    // 0`.
    if (limit > 0 && limit % kMiB == 0)
      return "larger than " + std::to_string(limit / kMiB) + " MiB";
    if (limit > 0 && limit % kKiB == 0)
      return "larger than " + std::to_string(limit / kKiB) + " KiB";
    return "larger than " + std::to_string(limit) + " bytes";
  }
};

// One object serves the whole process: error codes compare categories by address, so a second
// instance would make equal codes differ.
const SizeLimitCategory& size_limit_category() {
  static const SizeLimitCategory category;
  return category;
}

class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int) const override { return "not a regular file"; }
};

const FileKindCategory& file_kind_category() {
  static const FileKindCategory category;
  return category;
}

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

// Owns one descriptor and closes it once: a move leaves -1 behind, which the destructor skips.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct OpenedFile {
  Descriptor fd;
  struct stat info{};
};

// Opens without blocking, so that a FIFO does not wait for a writer, and takes
// only a regular file; anything else is refused with `not_regular`.
std::expected<OpenedFile, std::error_code> open_regular(const std::filesystem::path& path,
                                                        std::error_code not_regular) {
  OpenedFile file{Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK))};
  if (file.fd.get() < 0) return std::unexpected(last_error());
  // Asked of the descriptor, not the path, so the file judged is the one read even if the name is
  // replaced meanwhile.
  if (::fstat(file.fd.get(), &file.info) != 0) return std::unexpected(last_error());
  if (S_ISDIR(file.info.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  if (!S_ISREG(file.info.st_mode)) return std::unexpected(not_regular);
  return file;
}

// One byte past the limit is asked for, so that input of exactly the limit is
// told apart from input that goes on.
std::expected<std::string, std::error_code> read_to_end(int fd, std::size_t limit_bytes,
                                                        std::size_t expected_size) {
  try {
    std::string text;
    // The expected size is only a hint, so the limit caps what is set aside for it.
    text.reserve(std::min(expected_size, limit_bytes) + 1);
    char buffer[65536];
    for (;;) {
      // The check after the append keeps the text within the limit here, so the subtraction cannot
      // wrap. With a limit of 10 the first read asks for 11 bytes; once 10 have come it asks for
      // 1, and getting 0 means the input fits exactly.
      std::size_t room = limit_bytes - text.size();
      if (room < SIZE_MAX) ++room;
      const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
      if (n == 0) return text;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > limit_bytes) return std::unexpected(too_large_error(limit_bytes));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

}  // namespace

std::error_code too_large_error(std::size_t limit_bytes) {
  // Limits beyond the code's range are shown at its top.
  const std::size_t code = std::min<std::size_t>(limit_bytes, INT32_MAX - 1) + 1;
  return std::error_code(static_cast<int>(code), size_limit_category());
}

std::error_code not_regular_file_error() {
  // The 1 only has to differ from 0, which would count as success.
  return std::error_code(1, file_kind_category());
}

std::expected<FileHead, std::error_code> read_file_head(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
  auto opened = open_regular(path, not_regular_file_error());
  if (!opened) return std::unexpected(opened.error());
  return read_descriptor_head(opened->fd.get(), static_cast<std::size_t>(opened->info.st_size),
                              max_bytes);
}

std::expected<FileHead, std::error_code> read_descriptor_head(int fd, std::size_t size_hint,
                                                              std::size_t max_bytes) {
  // One byte more than wanted tells whether the file goes on.
  const std::size_t wanted = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  // The size is only a first guess: files of /proc report 0, and a file may
  // grow while it is read.
  constexpr std::size_t kFirstGuess = 4096;
  FileHead head;
  std::size_t got = 0;
  for (;;) {
    // Growing as soon as the buffer is full keeps read from being asked for 0 bytes, whose result
    // of 0 would look like the end of the file.
    if (got == head.bytes.size()) {
      if (got == wanted) break;
      // One more than the hint leaves room for the read that finds the end: a 5,000-byte file gets
      // 5,001 bytes and needs no second allocation. Doubling keeps regrowth rare when the hint was
      // too low.
      const std::size_t guess = std::max({size_hint + 1, got * 2, kFirstGuess});
      try {
        head.bytes.resize(std::min(wanted, guess));
      } catch (const std::bad_alloc&) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
      }
    }
    const ssize_t n = ::read(fd, head.bytes.data() + got, head.bytes.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    got += static_cast<std::size_t>(n);
  }
  // With max_bytes 10 and a 25-byte file, 11 bytes are read, `more` becomes true and the extra
  // byte is cut off. At SIZE_MAX there is no extra byte, so `more` stays false.
  head.more = got > max_bytes;
  head.bytes.resize(std::min(got, max_bytes));
  return head;
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t limit_bytes) {
  // Other kinds of file come back as a plain invalid_argument here, unlike in read_file_head.
  auto opened = open_regular(path, std::make_error_code(std::errc::invalid_argument));
  if (!opened) return std::unexpected(opened.error());
  const struct stat& info = opened->info;
  const auto size = static_cast<std::size_t>(info.st_size);
  // Spares reading a file already known to be too large. read_to_end still enforces the limit, as
  // the file may grow or report a size of 0.
  if (size > limit_bytes) return std::unexpected(too_large_error(limit_bytes));
  return read_to_end(opened->fd.get(), limit_bytes, size);
}

// No size is known, so the hint is 0 and the text grows as bytes arrive.
std::expected<std::string, std::error_code> read_descriptor(int fd, std::size_t limit_bytes) {
  return read_to_end(fd, limit_bytes, 0);
}

}  // namespace kavo::util
