// The inputs of a request against the pipeline's declared ones.
#include <gtest/gtest.h>

#include "config/pipeline.hpp"
#include "handlers/input_check.hpp"

namespace kavo::handlers {
namespace {

config::PipelineConfig pipeline(const char* text) {
  auto read = config::read_pipeline_config(text);
  EXPECT_TRUE(read.has_value());
  return *read;
}

TEST(InputCheck, RefusesMissingAndUnknownInputsByName) {
  const auto two = pipeline(
      "name: p\ninputs: [{name: b, required: true}, {name: a, required: true}, {name: c}]\n"
      "steps: []\n");
  const auto none = pipeline("name: q\nsteps: []\n");
  const struct {
    const config::PipelineConfig& pipeline;
    std::map<std::string, std::string> inputs;
    std::string error;  // empty: accepted
  } cases[] = {
      {two, {{"a", "1"}, {"b", ""}}, ""},
      {two, {{"a", "1"}, {"b", "2"}, {"c", "3"}}, ""},
      // The first missing one in declaration order.
      {two, {}, "missing required input 'b' for pipeline 'p'"},
      {two, {{"b", "2"}}, "missing required input 'a' for pipeline 'p'"},
      // An unknown one first: a misspelt required input reads as the typo.
      {two,
       {{"aa", "1"}, {"b", "2"}},
       "unknown input 'aa' for pipeline 'p'. Declared inputs: b, a, c"},
      {none, {}, ""},
      {none, {{"x", "1"}}, "unknown input 'x' for pipeline 'p'. Declared inputs: (none)"},
  };
  for (const auto& c : cases) {
    auto checked = check_pipeline_inputs("p", c.pipeline, c.inputs);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

}  // namespace
}  // namespace kavo::handlers
