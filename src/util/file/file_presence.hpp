// Whether a file is at a path for this process to read. "Nothing there" is
// said only when the path leads nowhere: a folder on the way that this user
// may not pass, or a file it may not read, is there all the same, and the
// system's reason says why it cannot be used.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kavo::util {

enum class FilePresence {
  Missing,  // no such name, or a part of the path is no folder
  Present,  // there, and a regular file among them readable by this process
};

// The error is "<path>: <the system's reason>", e.g. "/p/.kavo/events.db:
// Permission denied". A link whose target is gone is Present: what it leads to
// is the opener's to judge, as for anything that is not a regular file.
[[nodiscard]] std::expected<FilePresence, std::string> probe_file_for_reading(
    const std::filesystem::path& path);

// Whether nothing is at `path`: one this user may not reach or read is there
// all the same, for its opener to say why it cannot be read.
[[nodiscard]] bool file_missing(const std::filesystem::path& path);

}  // namespace kavo::util
