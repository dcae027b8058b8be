// Setup steps shared by the commands: the project directory, the loaded
// project, where its event log lives and the command's own async runtime.
// Each yields its value or the command's complete error text.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/loader.hpp"
#include "events/store/store_backend.hpp"
#include "util/async/runtime.hpp"

namespace kavo::cli {

// The `--dir` value unchanged (a relative path stays relative), else the
// working directory.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_project_dir(
    const std::optional<std::filesystem::path>& dir);

// Fails when nothing exists at project.yml, else loads the project.
[[nodiscard]] std::expected<config::LoadedProject, std::string> require_project(
    const std::filesystem::path& project_dir);

// With project.yml: the project's `store:` setting resolved under the
// directory (the project is loaded for it). Without: .kavo/events.db under the
// directory, nothing read. Opens nothing.
[[nodiscard]] std::expected<events::store::StoreBackend, std::string> locate_project_store(
    const std::filesystem::path& project_dir);

// For commands that read the store themselves: a SQLite location where no file
// exists fails with the no-event-store text.
[[nodiscard]] std::expected<void, std::string> require_store_file(
    const events::store::StoreBackend& backend);

// The command's current-thread async runtime, run on the calling thread.
[[nodiscard]] std::expected<std::unique_ptr<util::CurrentThreadRuntime>, std::string>
build_command_runtime();

}  // namespace kavo::cli
