// The run-time placeholders of pipeline steps: `${inputs.<key>}` and
// `${steps.<id>.output}`, filled in one left-to-right pass. Text that a
// placeholder brings in is never searched again, so an input or a step output
// can never pull in another step's output or an input it was not given.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/yaml/value.hpp"

namespace kavo::handlers {

using StepTextMap = std::map<std::string, std::string, std::less<>>;

// Step outputs put into prompts are cut to this many bytes (at a character boundary).
inline constexpr std::size_t kPromptOutputBytes = 2000;

// The prompt form: step outputs cut to 2000 bytes. Never fails.
[[nodiscard]] std::string substitute_step_templates(std::string_view text,
                                                    const StepTextMap& inputs,
                                                    const StepTextMap& outputs);
// The same without the cut.
[[nodiscard]] std::string substitute_step_templates_uncapped(std::string_view text,
                                                             const StepTextMap& inputs,
                                                             const StepTextMap& outputs);

// A tool step's `args:` as JSON: strings filled (uncapped), keys kept as written
// (non-text keys become their trimmed YAML text), non-finite numbers null, tags
// dropped; on equal keys the later entry wins. Objects print with sorted keys.
[[nodiscard]] nlohmann::json render_tool_args(const util::YamlValue& args,
                                              const StepTextMap& inputs,
                                              const StepTextMap& outputs);

}  // namespace kavo::handlers
