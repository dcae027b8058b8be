/*
 * Compares the given inputs with the declared ones by name, in two independent passes: a missing
 * required input is an error, an undeclared one only a warning. Both return text and print
 * nothing, so the caller decides what to do with it.
 */
#include "handlers/input_check.hpp"

#include <algorithm>

namespace kavo::handlers {
namespace {

std::string declared_names(const config::PipelineConfig& pipeline) {
  std::string names;
  for (const auto& input : pipeline.inputs) {
    if (!names.empty()) names += ", ";
    names += input.name;
  }
  return names;
}

// Names must match exactly, so `Message` does not match a declared `message`.
bool declares(const config::PipelineConfig& pipeline, std::string_view key) {
  return std::ranges::any_of(pipeline.inputs,
                             [&](const config::PipelineInput& in) { return in.name == key; });
}

}  // namespace

std::expected<void, std::string> check_pipeline_inputs(
    std::string_view name, const config::PipelineConfig& pipeline,
    const std::map<std::string, std::string>& inputs) {
  for (const auto& input : pipeline.inputs) {
    // Presence alone counts: a required input given as an empty string passes.
    if (!input.required || inputs.contains(input.name)) continue;
    return std::unexpected("missing required input '" + input.name + "' for pipeline '" +
                           std::string(name) + "'");
  }
  return {};
}

std::vector<std::string> undeclared_input_warnings(
    std::string_view name, const config::PipelineConfig& pipeline,
    const std::map<std::string, std::string>& inputs) {
  std::vector<std::string> warnings;
  if (pipeline.inputs.empty()) return warnings;
  for (const auto& [key, value] : inputs) {
    if (declares(pipeline, key)) continue;
    // The declared list has at least one entry here, because a pipeline without inputs returned
    // above.
    warnings.push_back("warning: input '" + key + "' is not declared by pipeline '" +
                       std::string(name) + "' (declared: " + declared_names(pipeline) + ")");
  }
  return warnings;
}

}  // namespace kavo::handlers
