// The `store:` setting of a project, read from project.yml alone. The commands
// that only read the event log use it: they need neither the project's
// agents, pipelines and tools nor the environment those refer to, and they
// import none of its Python.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config_error.hpp"

namespace kavo::config {

// None when project.yml sets no `store:` (or sets it to null). `${env.X}`
// placeholders are filled in that value only; an unset one there fails as in a
// full load. Faults of project.yml itself (unreadable, not YAML, not a
// mapping, a `store:` that is not text) are reported as a full load reports them.
[[nodiscard]] std::expected<std::optional<std::string>, ConfigError> read_store_setting(
    const std::filesystem::path& root);

}  // namespace kavo::config
