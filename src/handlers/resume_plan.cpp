/*
 * Turns a recorded run and the project as configured now into a fork plan. One coroutine works as
 * a chain of refusals: it finds the run, matches its pipeline, inputs and fork step against the
 * configuration, and checks that the steps to be reused succeeded. Only then does it fill the
 * plan, so a caller gets a complete plan or one error text. The set of steps downstream of the
 * fork drives both the checks and the final split into frozen and re-executed steps.
 */
#include "handlers/resume_plan.hpp"

#include <set>

#include "config/dag.hpp"
#include "handlers/input_check.hpp"
#include "handlers/stream_runs.hpp"
#include "util/json/writer.hpp"

namespace kavo::handlers {
namespace {

namespace asio = boost::asio;

using Plan = std::expected<ResumePlan, std::string>;

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

// The fork step and everything that depends on it, directly or not.
std::set<std::string> downstream_of(const config::PipelineConfig& pipeline,
                                    const std::string& fork) {
  std::set<std::string> set{fork};
  // Passes repeat until one adds nothing, so the order in which steps are configured does not
  // matter. With c (needs b), b (needs a), a listed in that order and a fork at a, the first pass
  // adds only b, the second adds c, and the third adds nothing and ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& step : pipeline.steps) {
      if (set.contains(step.id)) continue;
      for (const auto& dep : step.depends_on) {
        if (set.contains(dep)) {
          set.insert(step.id);
          grew = true;
          break;
        }
      }
    }
  }
  return set;
}

// For an agent step these are the tools its agent is configured with, not those it called in the
// parent run. An agent the project lacks, or a step of another kind, gives an empty list rather
// than an error.
std::vector<std::string> tools_of(const config::PipelineStep& step,
                                  const config::LoadedProject& project) {
  if (const auto* tool = std::get_if<config::ToolStep>(&step.kind)) return {tool->tool};
  if (const auto* agent = std::get_if<config::AgentStep>(&step.kind)) {
    auto found = project.agents.find(agent->agent);
    if (found != project.agents.end()) return found->second.tools;
  }
  return {};
}

bool is_no_resume(const std::string& tool, const config::LoadedProject& project,
                  const engine::tools::ToolCatalog* catalog) {
  // A given catalogue decides alone; the project's own declaration is then not consulted.
  if (catalog) return catalog->no_resume(tool);
  auto found = project.tools.find(tool);
  return found != project.tools.end() && found->second.no_resume.value_or(false);
}

}  // namespace

std::string ResumePlan::to_json_text() const {
  util::JsonWriter out;
  out.begin_object();
  out.key("pipeline").string(pipeline);
  out.key("parent_stream_id").string(parent_stream_id);
  out.key("fork_at_step").string(fork_at_step);
  out.key("frozen_steps").begin_array();
  for (const auto& id : frozen_steps) out.string(id);
  out.end_array();
  out.key("reexecute_steps").begin_array();
  for (const auto& id : reexecute_steps) out.string(id);
  out.end_array();
  out.key("shadowed_tools").begin_array();
  for (const auto& [step, tool] : shadowed_tools) {
    out.begin_array().string(step).string(tool).end_array();
  }
  out.end_array();
  out.key("inputs").begin_object();
  for (const auto& [key, value] : inputs) out.key(key).string(value);
  out.end_object();
  out.key("parent_correlation_id").string(parent_correlation_id.to_string());
  out.end_object();
  return std::move(out).take();
}

// The project and catalogue are borrowed across a suspension, so both must outlive the awaitable.
asio::awaitable<Plan> build_resume_plan(events::store::EventStorePtr store,
                                        const config::LoadedProject& project,
                                        const engine::tools::ToolCatalog* catalog,
                                        std::string parent_stream_id, std::string fork_step) {
  auto lookup = co_await look_up_run(store, parent_stream_id);
  if (!lookup)
    co_return std::unexpected("failed to read parent stream: " + lookup.error().message());
  auto picked = pick_run(*lookup);
  // Two failures are reworded to name the parent stream; the others leave the switch and return
  // the picker's own message.
  if (!picked) {
    switch (picked.error().failure) {
      case PickFailure::NoEvents:
        co_return std::unexpected("parent stream '" + parent_stream_id + "' has no events");
      case PickFailure::NotARun:
        co_return std::unexpected("parent stream '" + parent_stream_id +
                                  "' has no PipelineRequested event — not a pipeline run");
      case PickFailure::NoSuchRun:
      case PickFailure::SeveralRuns:
        break;
    }
    co_return std::unexpected(std::move(picked.error().message));
  }
  // Only the forked run's own events count: an earlier or later run of the
  // same stream completed other steps.
  const std::vector<events::Event>& run_events = picked->events;
  // Points into the picked run, which lives in this coroutine's frame until the plan is returned.
  const events::Event* requested = &run_events.front();
  const auto& request = picked->run.request;

  auto found = project.pipelines.find(request.pipeline);
  if (found == project.pipelines.end()) {
    co_return std::unexpected("pipeline '" + request.pipeline +
                              "' from parent stream not found in current project");
  }
  const config::PipelineConfig& pipeline = found->second;
  // The parent's inputs must still fit the pipeline as it is now configured.
  if (auto checked = check_pipeline_inputs(request.pipeline, pipeline, request.inputs); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  std::vector<std::string> configured;
  for (const auto& step : pipeline.steps) configured.push_back(step.id);
  if (std::ranges::find(configured, fork_step) == configured.end()) {
    co_return std::unexpected("fork step '" + fork_step + "' not found in pipeline '" +
                              request.pipeline + "'. Available: [" + join(configured) + "]");
  }
  auto levels = config::dag_levels(pipeline);
  if (!levels) {
    co_return std::unexpected("failed to build execution plan: " + levels.error().message());
  }

  const std::set<std::string> rerun = downstream_of(pipeline, fork_step);
  std::set<std::string> completed;
  for (const auto& event : run_events) {
    const auto* done = event.kind.get_if<events::WorkflowNodeCompleted>();
    // One successful completion is enough; a failed one neither adds the step nor removes it.
    if (done && done->success) completed.insert(done->node_id);
  }
  // Frozen steps are checked in configuration order.
  for (const auto& id : configured) {
    // This covers each step outside the rerun set, even on a branch the fork point does not depend
    // on. If b and c both need a and the fork is at b, c is frozen too and must have succeeded. A
    // step the parent skipped has no completion recorded by the run, so it is refused here.
    if (rerun.contains(id) || completed.contains(id)) continue;
    co_return std::unexpected("step '" + id + "' is upstream of fork point '" + fork_step +
                              "' but did not complete successfully in parent stream — cannot "
                              "resume");
  }
  const std::set<std::string> known(configured.begin(), configured.end());
  for (const auto& step : pipeline.steps) {
    if (!rerun.contains(step.id)) continue;
    for (const auto& dep : step.depends_on) {
      // A configured dependency is either rerun or already passed the check above, so only one
      // naming no configured step is refused here.
      if (known.contains(dep)) continue;
      co_return std::unexpected("step '" + step.id + "' now depends on '" + dep +
                                "', which did not run in the parent stream — start a new run "
                                "instead");
    }
  }

  ResumePlan plan;
  plan.pipeline = request.pipeline;
  plan.parent_stream_id = picked->run_id;
  plan.parent_stream = picked->stream_id;
  plan.parent_run = picked->run.number;
  // Moved only now because the error texts above still need the name.
  plan.fork_at_step = std::move(fork_step);
  // Walking the levels gives both lists their level order. Levels [a], [b, c], [d], with d needing
  // b and c and a fork at b, give frozen a, c and re-executed b, d.
  for (const auto& level : *levels) {
    for (const auto& id : level) {
      (rerun.contains(id) ? plan.reexecute_steps : plan.frozen_steps).push_back(id);
    }
  }
  for (const auto& id : plan.reexecute_steps) {
    // The result is dereferenced unchecked: the levels were built from this same pipeline, so
    // their ids are expected among its steps.
    const auto step = std::ranges::find(pipeline.steps, id, &config::PipelineStep::id);
    for (const auto& tool : tools_of(*step, project)) {
      if (is_no_resume(tool, project, catalog)) plan.shadowed_tools.emplace_back(id, tool);
    }
  }
  plan.inputs = request.inputs;
  // When the parent's first event has no correlation id, each plan built from it gets a different
  // fresh one.
  plan.parent_correlation_id = requested->correlation_id.value_or(util::Uuid::new_v4());
  co_return plan;
}

asio::awaitable<Plan> plan_resume(const runtime::Runtime& runtime, std::string parent_stream_id,
                                  std::string fork_step) {
  co_return co_await build_resume_plan(runtime.store, *runtime.project, runtime.catalog.get(),
                                       std::move(parent_stream_id), std::move(fork_step));
}

}  // namespace kavo::handlers
