// Orders a pipeline's steps into levels: each step of a level depends only on
// steps of earlier levels, so one level's steps can run concurrently.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "config/config_error.hpp"
#include "config/pipeline.hpp"

namespace kavo::config {

using DagLevels = std::vector<std::vector<std::string>>;

// Levels in execution order, each sorted by byte order. Unknown dependencies
// are ignored; a cycle fails with Cycle naming every step that could not be
// placed (the cycle and all that depends on it, in no particular order).
[[nodiscard]] std::expected<DagLevels, ConfigError> dag_levels(const PipelineConfig& pipeline);

}  // namespace kavo::config
