// The file side of the file_read connector: where a configured path points,
// and reading the whole file as UTF-8 text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kavo::connectors {

// A non-empty path beginning with "/" is used as it is; any other path is
// joined to the project root (an empty one names the root itself).
std::filesystem::path resolve_connector_path(const std::filesystem::path& project_root,
                                             const std::string& path);

// The whole file, checked to be UTF-8; on failure the operating system's text
// ("No such file or directory", "Is a directory") or "stream did not contain
// valid UTF-8". Blocks: call it on the blocking pool.
[[nodiscard]] std::expected<std::string, std::string> read_utf8_file(
    const std::filesystem::path& path);

}  // namespace kavo::connectors
