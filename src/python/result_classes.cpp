/*
 * Defines two read-only Python classes over finished results: one for a single step, one for a
 * whole pipeline run. Python cannot construct either; objects come from the two wrap functions at
 * the end, which move a C++ record into a new object. A run hands out its steps as copies wrapped
 * in their own objects, so a step stays usable after the run object is gone, and asking twice
 * gives two distinct objects.
 */
#include "python/result_classes.hpp"

#include <string>

#include "python/arguments.hpp"
#include "python/py_object.hpp"
#include "python/py_ref.hpp"
#include "util/text/debug_quote.hpp"

namespace kavo::python {
namespace {

using runtime::StepResult;

// An unchecked cast, good only for a `self` of the step class. The const result keeps the getters
// from changing the record.
const StepResult& step_of(PyObject* self) {
  return held<StepResult>(self);
}

// The same unchecked cast for the run class; mixing the two up would read one record's memory as
// the other.
const RunOutcome& outcome_of(PyObject* self) {
  return held<RunOutcome>(self);
}

// The representations show flags in lower case, unlike Python's own True and False.
const char* flag_text(bool flag) {
  return flag ? "true" : "false";
}

PyObject* get_step_id(PyObject* self, void*) {
  return text_object(step_of(self).step_id);
}
PyObject* get_agent_name(PyObject* self, void*) {
  return text_object(step_of(self).agent_name);
}
PyObject* get_output(PyObject* self, void*) {
  return text_object(step_of(self).output);
}
PyObject* get_iterations(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(step_of(self).iterations);
}
PyObject* get_step_success(PyObject* self, void*) {
  return PyBool_FromLong(step_of(self).success ? 1 : 0);
}

// A successful step with 3 iterations ends in "success=true, iterations=3)". The output and the
// agent name are left out.
PyObject* step_repr(PyObject* self) {
  const StepResult& step = step_of(self);
  std::string text = "StepResult(step_id=" + util::debug_quoted(step.step_id) +
                     ", success=" + flag_text(step.success) +
                     ", iterations=" + std::to_string(step.iterations) + ")";
  return text_object(text);
}

// No entry has a setter, so assigning to an attribute raises AttributeError.
PyGetSetDef step_getters[] = {
    {"step_id", get_step_id, nullptr, nullptr, nullptr},
    {"agent_name", get_agent_name, nullptr, nullptr, nullptr},
    {"output", get_output, nullptr, nullptr, nullptr},
    {"iterations", get_iterations, nullptr, nullptr, nullptr},
    {"success", get_step_success, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// refuse_construction in the tp_new slot makes a call of the class raise TypeError. Objects from
// wrap_step_result do not pass through it, since wrap_value allocates directly.
PyType_Slot step_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-visible result of a single pipeline step.")},
    {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&release_value<StepResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(&step_repr)},
    {Py_tp_getset, step_getters},
    {0, nullptr},
};

// wrap_value constructs the record in memory of this size, so the Holder type here must match the
// one it uses.
PyType_Spec step_spec = {"kavo._kavo_core.StepResult", sizeof(Holder<StepResult>), 0,
                         Py_TPFLAGS_DEFAULT, step_slots};
// Each class has its own cell; sharing one would make the second class come out as the first.
PyTypeObject* step_type_cell = nullptr;

PyObject* get_pipeline_name(PyObject* self, void*) {
  return text_object(outcome_of(self).pipeline_name);
}
PyObject* get_run_success(PyObject* self, void*) {
  return PyBool_FromLong(outcome_of(self).success ? 1 : 0);
}
PyObject* get_final_output(PyObject* self, void*) {
  const auto& output = outcome_of(self).final_output;
  // None marks a run without a final output and keeps it apart from one whose output is empty
  // text.
  if (!output) Py_RETURN_NONE;
  return text_object(*output);
}

// Builds a new dict on each call, filled in the order in which the stored results are iterated;
// Python dicts keep that order. Changing the dict does not affect the run.
PyObject* step_results(PyObject* self, PyObject*) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [id, step] : outcome_of(self).step_results) {
    // The step is copied here, because the wrap function takes its argument by value.
    PyRef value(wrap_step_result(step));
    if (!value) return nullptr;
    PyRef key(text_object(id));
    // PyDict_SetItem takes references of its own, so key and value drop theirs at the end of each
    // round. On an early return the partly filled dict is released too.
    if (!key || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
  }
  return dict.release();
}

// An unknown id gives None instead of a KeyError; errors come from a bad argument or from failing
// to build the result.
PyObject* step(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"step_id", nullptr};
  PyObject* id_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:step", const_cast<char**>(keywords),
                                   &id_object)) {
    return nullptr;
  }
  auto id = extract_text(id_object, "step_id");
  if (!id) return nullptr;
  const auto& steps = outcome_of(self).step_results;
  auto found = steps.find(*id);
  if (found == steps.end()) Py_RETURN_NONE;
  return wrap_step_result(found->second);
}

// Shows only how many steps there are: a failed run with two stored steps ends in "success=false,
// steps=2)".
PyObject* run_repr(PyObject* self) {
  const RunOutcome& outcome = outcome_of(self);
  std::string text = "RunPipelineResult(pipeline=" + util::debug_quoted(outcome.pipeline_name) +
                     ", success=" + flag_text(outcome.success) +
                     ", steps=" + std::to_string(outcome.step_results.size()) + ")";
  return text_object(text);
}

PyGetSetDef run_getters[] = {
    {"pipeline_name", get_pipeline_name, nullptr, nullptr, nullptr},
    {"success", get_run_success, nullptr, nullptr, nullptr},
    {"final_output", get_final_output, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef run_methods[] = {
    {"step_results", as_method(&step_results), METH_NOARGS,
     "step_results($self)\n--\n\nOrdered mapping of `step_id \xe2\x86\x92 StepResult`."},
    {"step", as_method(&step), METH_VARARGS | METH_KEYWORDS,
     "step($self, step_id)\n--\n\nLookup a single step result by id."},
    {nullptr, nullptr, 0, nullptr},
};

// release_value runs the RunOutcome destructor, so it must name the type that the spec's size and
// outcome_of use.
PyType_Slot run_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-visible result of a full pipeline run.")},
    {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&release_value<RunOutcome>)},
    {Py_tp_repr, reinterpret_cast<void*>(&run_repr)},
    {Py_tp_getset, run_getters},
    {Py_tp_methods, run_methods},
    {0, nullptr},
};

PyType_Spec run_spec = {"kavo._kavo_core.RunPipelineResult", sizeof(Holder<RunOutcome>), 0,
                        Py_TPFLAGS_DEFAULT, run_slots};
PyTypeObject* run_type_cell = nullptr;

}  // namespace

// The pointer is borrowed; add_class takes its own reference when it registers the class.
PyTypeObject* step_result_type() {
  return type_from_spec(step_type_cell, step_spec);
}

PyTypeObject* run_pipeline_result_type() {
  return type_from_spec(run_type_cell, run_spec);
}

// Takes the step by value: callers here pass a stored step, which is copied, and the copy is then
// moved into the object.
PyObject* wrap_step_result(StepResult step) {
  return wrap_value(step_result_type(), std::move(step));
}

// The new object owns the whole outcome, steps included, until Python releases it.
PyObject* wrap_run_outcome(RunOutcome outcome) {
  return wrap_value(run_pipeline_result_type(), std::move(outcome));
}

}  // namespace kavo::python
