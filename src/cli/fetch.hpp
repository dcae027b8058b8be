// `kavo fetch`: builds or refreshes the project's `.venv` by running `uv sync`
// in the project directory with the terminal's streams.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/command_output.hpp"

namespace kavo::cli {

// The first executable file named `uv` on `path_value` (a PATH text); nothing
// when PATH is unset or no entry holds one.
[[nodiscard]] std::optional<std::string> find_uv(const std::optional<std::string>& path_value);

[[nodiscard]] std::expected<void, std::string> fetch_command(
    const std::filesystem::path& project_dir, CommandOutput& output);

}  // namespace kavo::cli
