/*
 * Converts a raw step, whose kind-specific fields are optional, into a typed step of exactly one
 * kind: agent, tool or ask. The set fields pick the branch, mixed or partial sets give an error
 * naming the step, and accepted values are moved across.
 */
#include "config/pipeline.hpp"

namespace kavo::config {
namespace {

std::string exactly_one(const std::string& id) {
  return "step `" + id +
         "`: specify exactly one of `agent:` + `task:`, `tool:`, or `ask:` (ADR-0024, ADR-0042)";
}

}  // namespace

std::expected<PipelineStep, std::string> PipelineStep::from_raw(PipelineStepRaw raw) {
  // The id leaves `raw` here, so later messages must use `step.id`; AgentStep{} holds the place
  // until a branch assigns the real kind.
  PipelineStep step{std::move(raw.id), std::move(raw.depends_on), std::move(raw.when),
                    std::move(raw.context), AgentStep{}};
  if (raw.tool) {
    if (raw.ask || raw.agent || raw.task) return std::unexpected(exactly_one(step.id));
    step.kind =
        ToolStep{std::move(*raw.tool), raw.args ? std::move(*raw.args) : util::YamlValue::null()};
    return step;
  }
  // With `args` alone the message asks for `tool:`, since only a tool step takes arguments.
  if (!raw.agent && !raw.task) {
    if (raw.args && raw.ask) return std::unexpected(exactly_one(step.id));
    if (raw.args)
      return std::unexpected("step `" + step.id + "`: `tool:` is required for tool steps");
    if (!raw.ask) {
      return std::unexpected("step `" + step.id +
                             "`: must specify one of `agent:` + `task:`, `tool:`, or `ask:` "
                             "(ADR-0024, ADR-0042)");
    }
    step.kind = AskStep{std::move(*raw.ask), std::move(raw.channel)};
    return step;
  }
  if (raw.ask || raw.args) return std::unexpected(exactly_one(step.id));
  if (!raw.agent) return std::unexpected("step `" + step.id + "`: `agent:` is required");
  if (!raw.task) {
    return std::unexpected("step `" + step.id + "`: `task:` is required for agent steps");
  }
  step.kind = AgentStep{std::move(*raw.agent), std::move(*raw.task)};
  return step;
}

}  // namespace kavo::config
