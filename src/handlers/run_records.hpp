// The records every pipeline run is described by: what a caller asks for, the
// data a fork-resume carries, and what a run hands back.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "events/run_writes.hpp"
#include "runtime/dead_runs.hpp"
#include "runtime/step_result.hpp"
#include "util/id/uuid.hpp"

namespace kavo::handlers {

using runtime::StepResult;

// What a fork-resume hands the run: the outputs it reuses and the steps it does
// not execute again. The parent stream and fork step are kept for the record.
struct ResumeContext {
  std::string parent_stream_id;
  std::string fork_at_step;
  std::map<std::string, std::string> frozen_outputs;
  std::set<std::string> frozen_steps;
};

struct PipelineRunRequest {
  std::string pipeline;
  // None: the run makes its own stream and runs self-contained.
  std::optional<std::string> stream_id;
  std::optional<ResumeContext> resume;
  std::map<std::string, std::string> inputs;
  util::Uuid correlation_id;
  // The PipelineRequested event this run answers, when one asked for it: the
  // run's WorkflowStarted names it as its cause, which is how a request that
  // already has a run is told from one that has none.
  std::optional<util::Uuid> requested_by;
  // The caller claimed `requested_by` as it wrote it, with the run's owner
  // note (an MCP task does): the run's start names the request and claims
  // nothing more.
  bool request_claimed = false;
  // Filled with the run's owner note when the run starts. A caller that
  // records the run's completion itself passes one, and closes the run
  // through it (runtime::publish_run_completion).
  runtime::RunOwnerNotePtr owner_note;
  // The caller has no stop of its own for the run (a stop it passes is only
  // the process's): writes the log keeps refusing as busy are given up after
  // the runtime's bound, as for a run given no stop at all.
  bool bounded_busy_wait = false;
  // The run's writes, when its caller wrote the run's first rows through them
  // (a fork-resume its opening and copies): the run goes on with them, its
  // bound counting what they waited already. None: the run makes its own.
  events::RunWritesPtr writes;

  // No stream, no resume, a fresh correlation id.
  [[nodiscard]] static PipelineRunRequest make(std::string pipeline,
                                               std::map<std::string, std::string> inputs);
};

struct RunPipelineResult {
  std::string pipeline_name;
  std::string stream_id;
  bool success = false;
  std::optional<std::string> final_output;
  std::map<std::string, StepResult> step_results;

  // Fields in declaration order; step_results an object with ascending keys.
  [[nodiscard]] std::string to_json_text() const;
};

// The given id unchanged, else "pipeline-{}-{}" with the name and a fresh v4 UUID.
[[nodiscard]] std::string default_stream_id(const std::optional<std::string>& given,
                                            std::string_view pipeline);

}  // namespace kavo::handlers
