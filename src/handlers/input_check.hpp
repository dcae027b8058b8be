// The inputs a run is asked with, against what its pipeline declares. An
// input the pipeline does not declare is accepted (it fills `${inputs.…}`
// like any other, and connectors fill `message` whether it is declared or
// not); a required input left out refuses the request before anything of the
// run is recorded.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/pipeline.hpp"

namespace kavo::handlers {

// `name` is the pipeline as the caller named it. The first missing required
// input in declaration order fails the check.
[[nodiscard]] std::expected<void, std::string> check_pipeline_inputs(
    std::string_view name, const config::PipelineConfig& pipeline,
    const std::map<std::string, std::string>& inputs);

// One warning line (no line feed) per given input that the pipeline does not
// declare, in key order; none when the pipeline declares no inputs at all (it
// then reads its inputs by reference only, and nothing hints at a typo).
[[nodiscard]] std::vector<std::string> undeclared_input_warnings(
    std::string_view name, const config::PipelineConfig& pipeline,
    const std::map<std::string, std::string>& inputs);

}  // namespace kavo::handlers
