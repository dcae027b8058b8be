// Making a directory with its missing ancestors. The runtime folder `.kavo`
// holds the event log and the cursor file, so it is made for its owner alone
// (0700); every other directory gets 0777 before the umask.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kavo::util {

// Nothing when `dir` exists or was made; else the I/O error's text.
[[nodiscard]] std::expected<void, std::string> make_directory_tree(
    const std::filesystem::path& dir);

}  // namespace kavo::util
