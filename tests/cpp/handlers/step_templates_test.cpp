/*
 * Checks how placeholders for inputs and step outputs are filled into prompt text and into the
 * arguments of a tool step. The text cases go through both the capped and the uncapped
 * substitution, so each row shows where the two agree and where only the cap makes a difference.
 * The argument test starts from YAML and compares the rendered JSON as one string, which fixes key
 * order and value types as well.
 */
#include "handlers/step_templates.hpp"

#include <string>

#include <gtest/gtest.h>

#include "config/pipeline.hpp"

namespace kavo::handlers {
namespace {

// One text with the result expected from each substitution; capped and uncapped differ only when
// an output is longer than 2000 bytes.
struct Case {
  const char* name;
  std::string text;
  StepTextMap inputs;
  StepTextMap outputs;
  std::string capped;
  std::string uncapped;
};

TEST(StepTemplates, FillsInOnePassAndCutsPromptOutputs) {
  const std::string long_out(3000, 'x');
  // "é" is two bytes; byte 2000 falls inside it.
  const std::string split_out = std::string(1999, 'a') + "\xC3\xA9" + "tail";
  const Case cases[] = {
      {"input and output",
       "go ${inputs.city} after ${steps.a.output}!",
       {{"city", "Oslo"}},
       {{"a", "done"}},
       "go Oslo after done!",
       "go Oslo after done!"},
      {"3000 bytes cut to 2000",
       "${steps.a.output}",
       {},
       {{"a", long_out}},
       long_out.substr(0, 2000),
       long_out},
      {"cut before a split character",
       "${steps.a.output}",
       {},
       {{"a", split_out}},
       std::string(1999, 'a'),
       split_out},
      {"skipped step stays",
       "x ${steps.gone.output} y",
       {},
       {},
       "x ${steps.gone.output} y",
       "x ${steps.gone.output} y"},
      {"input holding a step placeholder stays literal",
       "${inputs.k}",
       {{"k", "${steps.secret.output}"}},
       {{"secret", "s3cr3t"}},
       "${steps.secret.output}",
       "${steps.secret.output}"},
      {"output holding an input placeholder stays literal",
       "${steps.a.output}",
       {{"k", "v"}},
       {{"a", "${inputs.k}"}},
       "${inputs.k}",
       "${inputs.k}"},
      {"no whitespace or other forms",
       "${ inputs.k} ${args.k} ${inputs.k",
       {{"k", "v"}},
       {},
       "${ inputs.k} ${args.k} ${inputs.k",
       "${ inputs.k} ${args.k} ${inputs.k"},
      {"repeated and adjacent",
       "${inputs.k}${inputs.k}$${inputs.k}",
       {{"k", "v"}},
       {},
       "vv$v",
       "vv$v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(substitute_step_templates(c.text, c.inputs, c.outputs), c.capped);
    EXPECT_EQ(substitute_step_templates_uncapped(c.text, c.inputs, c.outputs), c.uncapped);
  }
}

TEST(StepTemplates, RenderToolArgsKeepsTypesAndSortsKeys) {
  auto pipeline = config::read_pipeline_config(R"(name: p
steps:
  - id: a
    tool: t
    args:
      name: "hi ${inputs.who} ${steps.b.output}"
      count: 3
      flags: [true, null]
      7: seven
      ratio: .nan
      big: 1.5
      tagged: !custom "${inputs.who}"
      nested: {z: 1, a: ["${inputs.who}"]}
)");
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().message();
  // args refers into pipeline, which must outlive it; std::get throws if the step is not a tool
  // step.
  const auto& args = std::get<config::ToolStep>(pipeline->steps.at(0).kind).args;
  // The output of b looks like an input placeholder and must come out literally in "name", because
  // inserted text is not scanned again.
  auto json = render_tool_args(args, {{"who", "Ann"}}, {{"b", "${inputs.who}"}});
  // Keys come out sorted at both levels, the integer key 7 becomes a string, NaN becomes null, and
  // the custom tag is dropped while its text is still filled in.
  EXPECT_EQ(json.dump(),
            R"({"7":"seven","big":1.5,"count":3,"flags":[true,null],"name":"hi Ann ${inputs.who}",)"
            R"("nested":{"a":["Ann"],"z":1},"ratio":null,"tagged":"Ann"})");
}

}  // namespace
}  // namespace kavo::handlers
