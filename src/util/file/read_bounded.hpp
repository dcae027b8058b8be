// Reading input whose size nobody vouches for: a file named by a user, or the
// process's standard input. Every read stops at a limit, so a huge or endless
// input ends in an error instead of exhausting memory or never returning.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kavo::util {

// The error of an input larger than `limit_bytes`; its message reads "larger
// than 16 MiB", "larger than 100 KiB" or "larger than 1000 bytes".
std::error_code too_large_error(std::size_t limit_bytes);

// Reads a regular file to its end. Anything else is refused before a byte is
// read: a FIFO would wait for a writer forever and a device such as /dev/zero
// never ends (the open itself does not wait either). A file larger than
// `limit_bytes` is refused by its size before it is read, and the read stops
// past the limit should the file grow meanwhile. Running out of memory is an
// error like any other (ENOMEM).
[[nodiscard]] std::expected<std::string, std::error_code> read_regular_file(
    const std::filesystem::path& path, std::size_t limit_bytes);

// The error of a path that names something other than a regular file (a FIFO,
// a device, a socket); its message reads "not a regular file".
std::error_code not_regular_file_error();

// The first bytes of a regular file, and whether the file goes on after them.
struct FileHead {
  std::string bytes;
  bool more = false;
};

// Reads at most `max_bytes` from the start of a regular file: a file of any
// size costs no more memory than what is returned. Anything but a regular file
// is refused at once, without waiting (a directory with EISDIR, everything else
// with not_regular_file_error()).
[[nodiscard]] std::expected<FileHead, std::error_code> read_file_head(
    const std::filesystem::path& path, std::size_t max_bytes);

// read_file_head of a regular file already open for reading; `size_hint` is
// what fstat said of its size.
[[nodiscard]] std::expected<FileHead, std::error_code> read_descriptor_head(int fd,
                                                                            std::size_t size_hint,
                                                                            std::size_t max_bytes);

// Reads an open descriptor (a pipe, a terminal, a file) to its end, refusing
// input of more than `limit_bytes`.
[[nodiscard]] std::expected<std::string, std::error_code> read_descriptor(int fd,
                                                                          std::size_t limit_bytes);

}  // namespace kavo::util
