// `kavo init`: turns a directory into a project by writing the default scaffold
// or the Telegram example. Nothing is written when the directory already holds
// a project or any file the scaffold would replace.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavo::cli {

struct InitOptions {
  std::optional<std::string> name;
  std::optional<std::string> example;
};

// The `init` arm: checks the example, then scaffolds the working directory.
// Returns the text to print on success, or the error text.
[[nodiscard]] std::expected<std::string, std::string> init_command(const InitOptions& options);

// The same in a given root, after the example check.
[[nodiscard]] std::expected<std::string, std::string> init_project(
    const std::filesystem::path& root, const InitOptions& options);

// The project name: the given one unchanged, else the root's last component when
// it is UTF-8, else "my-project".
[[nodiscard]] std::string project_name_for(const std::filesystem::path& root,
                                           const std::optional<std::string>& name);

// `text` as the inside of a double-quoted scalar that YAML and TOML read back
// unchanged: `\` and `"` escaped, control characters as \uXXXX.
[[nodiscard]] std::string double_quoted_inner(std::string_view text);

// Adds each entry that no line of `.gitignore` (trimmed) already holds; the file
// is rewritten only when something was added.
[[nodiscard]] std::expected<void, std::string> merge_gitignore(
    const std::filesystem::path& root, std::span<const std::string_view> entries);

}  // namespace kavo::cli
