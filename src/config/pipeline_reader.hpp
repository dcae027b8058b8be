// Reading pieces of a pipeline file that other readers reuse.
#pragma once

#include <optional>

#include "config/pipeline.hpp"
#include "util/yaml/record_reader.hpp"

namespace kavo::config {

// The value of `output:`: a null form declares none; otherwise a mapping with
// exactly one of `step:` (a YAML string) or `any_of:` (a list of YAML strings).
[[nodiscard]] util::YamlStatus read_pipeline_output(util::YamlRecordReader& reader,
                                                    util::YamlNodeId node,
                                                    std::optional<PipelineOutput>& out);

}  // namespace kavo::config
