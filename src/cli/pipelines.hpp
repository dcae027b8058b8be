// `kavo pipelines`: lists the pipeline files of a project's `pipelines/` folder
// with their inputs, steps, dependencies and output. `project.yml` is not read,
// so each file loads with no project variables.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/command_output.hpp"

namespace kavo::cli {

// The entries of `dir` whose extension is exactly "yml" or "yaml", of any kind,
// sorted; entries that cannot be read are passed over.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> list_pipeline_files(
    const std::filesystem::path& dir);

// Blocks on standard output, one skip line on standard error per file that
// fails to load; fails only when the folder cannot be listed.
[[nodiscard]] std::expected<void, std::string> pipelines_command(
    const std::filesystem::path& project_dir, CommandOutput& output);

}  // namespace kavo::cli
