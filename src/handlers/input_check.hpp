// The inputs a run is asked with, checked against what its pipeline declares
// before anything of the run is recorded: a required input left out, or an
// input the pipeline does not know (usually a typo), refuses the request.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "config/pipeline.hpp"

namespace kavo::handlers {

// `name` is the pipeline as the caller named it. An unknown input is reported
// before a missing one, the first in key order (a misspelt required input
// then reads as the typo it is); a missing one is the first in declaration
// order.
[[nodiscard]] std::expected<void, std::string> check_pipeline_inputs(
    std::string_view name, const config::PipelineConfig& pipeline,
    const std::map<std::string, std::string>& inputs);

}  // namespace kavo::handlers
