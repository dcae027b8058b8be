// The inputs of a request against the pipeline's declared ones.
#include <gtest/gtest.h>

#include "config/pipeline.hpp"
#include "handlers/input_check.hpp"

namespace kavo::handlers {
namespace {

// Checks which request inputs stop a pipeline and which only draw a warning. Each test parses its
// YAML through this helper, passes the config and some inputs to a check, and compares exact
// messages.
config::PipelineConfig pipeline(const char* text) {
  auto read = config::read_pipeline_config(text);
  EXPECT_TRUE(read.has_value());
  return *read;
}

TEST(InputCheck, RefusesOnlyAMissingRequiredInput) {
  // Declares b before a, so declaration order differs from the sorted order of the inputs map:
  // with no inputs the error must name 'b'.
  const auto two = pipeline(
      "name: p\ninputs: [{name: b, required: true}, {name: a, required: true}, {name: c}]\n"
      "steps: []\n");
  const auto none = pipeline("name: q\nsteps: []\n");
  const struct {
    // Only a reference, so `two` and `none` must outlive the table.
    const config::PipelineConfig& pipeline;
    // A present key counts even when its value is empty: the first row gives b as "" and is
    // accepted.
    std::map<std::string, std::string> inputs;
    std::string error;  // empty: accepted
  } cases[] = {
      {two, {{"a", "1"}, {"b", ""}}, ""},
      {two, {{"a", "1"}, {"b", "2"}, {"c", "3"}}, ""},
      // The first missing one in declaration order.
      {two, {}, "missing required input 'b' for pipeline 'p'"},
      {two, {{"b", "2"}}, "missing required input 'a' for pipeline 'p'"},
      // Undeclared inputs do not count for a required one, nor refuse.
      {two, {{"aa", "1"}, {"b", "2"}}, "missing required input 'a' for pipeline 'p'"},
      {two, {{"a", "1"}, {"b", "2"}, {"", "x"}, {"zz", "y"}}, ""},
      {none, {}, ""},
      {none, {{"x", "1"}}, ""},
  };
  for (const auto& c : cases) {
    auto checked = check_pipeline_inputs("p", c.pipeline, c.inputs);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

TEST(InputCheck, WarnsOfUndeclaredInputsOnlyNextToDeclaredOnes) {
  const auto two = pipeline("name: p\ninputs: [{name: b}, {name: a}]\nsteps: []\n");
  const auto none = pipeline("name: q\nsteps: []\n");
  // Warnings are expected sorted by input name, '' before 'x', while the declared list keeps b, a.
  EXPECT_EQ(undeclared_input_warnings("p", two, {{"a", "1"}, {"x", "2"}, {"", "3"}}),
            (std::vector<std::string>{
                "warning: input '' is not declared by pipeline 'p' (declared: b, a)",
                "warning: input 'x' is not declared by pipeline 'p' (declared: b, a)"}));
  EXPECT_TRUE(undeclared_input_warnings("p", two, {{"a", "1"}, {"b", "2"}}).empty());
  // With nothing declared, 'x' draws no warning.
  EXPECT_TRUE(undeclared_input_warnings("q", none, {{"x", "1"}}).empty());
}

}  // namespace
}  // namespace kavo::handlers
