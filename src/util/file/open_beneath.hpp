// Opening a file under a directory that was judged before, so that what is
// opened is what was judged: no symbolic link is followed on the way (one put
// in place after the judgement ends the open with ELOOP instead of leading
// elsewhere), and no ".." can leave the directory.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string_view>
#include <system_error>

#include "util/process/unique_fd.hpp"

namespace kavo::util {

// Opens the directory at the absolute path `path`; fails with ELOOP when any of
// its components is a symbolic link.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_directory_without_links(
    std::string_view path);

// Opens `relative` (components separated by "/") under the open directory
// `dir` with open(2) `flags` and `mode`, following no symbolic link in any
// component and refusing ".." (EXDEV). Uses openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, a walk of directory
// descriptors opened with O_NOFOLLOW otherwise.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_beneath(int dir,
                                                                    std::string_view relative,
                                                                    int flags, mode_t mode = 0);

// Creates the missing directories of `relative` under `dir`, one component at
// a time and without following symbolic links, and opens the last one.
[[nodiscard]] std::expected<UniqueFd, std::error_code> make_directories_beneath(
    int dir, std::string_view relative);

}  // namespace kavo::util
