// The Python classes `RunPipelineResult` and `StepResult`: read-only copies of
// a finished run's outcome, holding no reference to the engine.
#pragma once

#include <Python.h>

#include <map>
#include <optional>
#include <string>

#include "runtime/step_result.hpp"

namespace kavo::python {

struct RunOutcome {
  std::string pipeline_name;
  bool success = false;
  std::optional<std::string> final_output;
  std::map<std::string, runtime::StepResult> step_results;
};

PyTypeObject* step_result_type();
PyTypeObject* run_pipeline_result_type();

// New Python objects over copies of the values; nullptr with an error set.
PyObject* wrap_step_result(runtime::StepResult step);
PyObject* wrap_run_outcome(RunOutcome outcome);

}  // namespace kavo::python
