/*
 * Feeds YAML texts straight to the readers of pipeline, tool and agent records and compares either
 * the resulting record or the exact error message. with_step and tool_with wrap a fragment in an
 * otherwise complete document, so that a failure comes from the fragment. In tables that mix both
 * outcomes an empty message marks a row that must read. Names of agents, tools and steps are not
 * looked up at this stage, so the rows can use names that nothing defines.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/agent.hpp"
#include "config/pipeline.hpp"
#include "config/tool.hpp"

namespace kavo::config {
namespace {

struct ErrorCase {
  std::string yaml;
  std::string message;  // the reader's bare message
};

// Used when a step mixes the keys of several kinds. A step with no deciding key gets a different
// text, "must specify one of", which the table spells out.
const std::string kExactlyOne =
    "specify exactly one of `agent:` + `task:`, `tool:`, or `ask:` (ADR-0024, ADR-0042)";

// The step is placed on the line of its dash, so it has to be a single-line value such as a flow
// mapping.
std::string with_step(const std::string& step) {
  return "name: p\nsteps:\n  - " + step + "\n";
}

// The keys that are present decide the kind before their values are judged. `args` alone already
// marks a tool step, so `{id: s, args: {a: 1}}` asks for `tool:`, and next to `ask:` it is a
// conflict even when its value is a plain 1. `channel` marks nothing by itself, so a step with
// only that key counts as having no kind.
TEST(PipelineRecords, StepShapesAndTheirMessages) {
  // An empty list item reads like an empty mapping and lacks its `id`. At the document level the
  // two differ: an empty text or a lone comment is missing `name`, while a written `null` is a
  // value of the wrong type.
  const ErrorCase cases[] = {
      {with_step("{id: s, task: t}"), "step `s`: `agent:` is required"},
      {with_step("{id: s, agent: a}"), "step `s`: `task:` is required for agent steps"},
      {with_step("{id: s, args: {a: 1}}"), "step `s`: `tool:` is required for tool steps"},
      {with_step("{id: s, args: 1, ask: q}"), "step `s`: " + kExactlyOne},
      {with_step("{id: s, tool: t, task: x}"), "step `s`: " + kExactlyOne},
      {with_step("{id: s, tool: t, ask: q}"), "step `s`: " + kExactlyOne},
      {with_step("{id: s, agent: a, task: t, ask: q}"), "step `s`: " + kExactlyOne},
      {with_step("{id: s, agent: a, task: t, args: [1]}"), "step `s`: " + kExactlyOne},
      {with_step("{id: s}"),
       "step `s`: must specify one of `agent:` + `task:`, `tool:`, or `ask:` (ADR-0024, "
       "ADR-0042)"},
      {with_step("{id: s, channel: c}"),
       "step `s`: must specify one of `agent:` + `task:`, `tool:`, or `ask:` (ADR-0024, "
       "ADR-0042)"},
      {"name: p\nsteps:\n  -\n", "missing field `id`"},
      {with_step("{id: s, ask: q, depends_on: a}"),
       "invalid type: string \"a\", expected a sequence"},
      {with_step("{id: s, ask: q, context: {mode: Fresh}}"),
       "unknown variant `Fresh`, expected `inherit` or `fresh`"},
      {with_step("{id: s, ask: q, context: fresh}"),
       "invalid type: string \"fresh\", expected struct StepContextConfig"},
      {"name: p\ninputs: [{name: x, type: text}]\nsteps:\n",
       "unknown variant `text`, expected one of `string`, `integer`, `number`, `boolean`, "
       "`object`, `array`"},
      {"name: p\nsteps:\nexpose: {mcp: {mode: later}}\n",
       "unknown variant `later`, expected `sync` or `async`"},
      {"", "missing field `name`"},
      {"# only a comment\n", "missing field `name`"},
      {"name: p\n", "missing field `steps`"},
      {"- a\n", "invalid type: sequence, expected struct PipelineConfig"},
      {"null\n", "invalid type: unit value, expected struct PipelineConfig"},
      {"name: a\nname: b\nsteps:\n", "duplicate field `name`"},
      // The first fault in file order wins: output above a faulty step.
      {"name: p\noutput: word\nsteps:\n  - {id: s}\n", "`output:` must be a mapping"},
  };
  for (const auto& c : cases) {
    auto result = read_pipeline_config(c.yaml);
    ASSERT_FALSE(result.has_value()) << c.yaml;
    EXPECT_EQ(result.error().message(), c.message) << c.yaml;
  }
}

// Keys that do not belong to the chosen kind are dropped without an error, as `channel` and
// `extra` are on the agent step. A null `agent:` counts as absent, so the second step is a tool
// step and not a conflict.
TEST(PipelineRecords, StepKindsKeepWhatTheirKindOwns) {
  auto result = read_pipeline_config(
      "name: p\nsteps:\n"
      "  - {id: 1, agent: a, task: t, channel: dropped, extra: {deep: [1]}}\n"
      "  - {id: t, agent: ~, tool: x, args: null}\n"
      "  - {id: q, ask: why, channel: tg, when: 'a == a', depends_on: [1]}\n"
      "  - {id: e, ask: q, context: {}}\n");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  const auto& steps = result->steps;
  // The checks below index into the list, so the test must stop here if the count is wrong.
  ASSERT_EQ(steps.size(), 4u);
  // The unquoted 1 is an integer in YAML, but a step id takes the scalar's text.
  EXPECT_EQ(steps[0].id, "1");
  EXPECT_EQ(std::get<AgentStep>(steps[0].kind), (AgentStep{"a", "t"}));
  // `args: null` is kept as a null value; it is not replaced by an empty mapping.
  EXPECT_TRUE(std::get<ToolStep>(steps[1].kind).args.is_null());
  EXPECT_EQ(std::get<AskStep>(steps[2].kind), (AskStep{"why", "tg"}));
  EXPECT_EQ(steps[2].when, "a == a");
  // An empty `context:` mapping is enough to set a context, and its mode falls back to inherit.
  EXPECT_EQ(steps[3].context, StepContextConfig{StepContextMode::Inherit});
}

// Rows that expect a message leave `expected` empty; the loop moves on before it would be
// compared.
struct OutputCase {
  std::string output;
  std::string message;  // empty: reads
  std::optional<PipelineOutput> expected;
};

// Nulls in any spelling mean that no output is declared, and an unknown tag such as `!custom` does
// not hinder the mapping below it. Extra keys are tolerated once `step:` is there, while a mapping
// with neither known key lists what it found. That list holds string keys only: for `{steps: a,
// first: b, 3: c}` the 3 is missing.
TEST(PipelineRecords, OutputForms) {
  // Step names are stricter here than a step's own `id`: `step: 1` is refused as an integer,
  // whereas `id: 1` reads as "1". The tags `!!str` and `!` make the scalar a string, which is why
  // `[! 2, !!str true]` gives "2" and "true". An empty `any_of:` list is accepted by the reader.
  const OutputCase cases[] = {
      {"output:", "", std::nullopt},
      {"output: ~", "", std::nullopt},
      {"output: !!null x", "", std::nullopt},
      {"output: {step: s, other: 1}", "", StepOutput{"s"}},
      {"output: !custom {step: s}", "", StepOutput{"s"}},
      {"output: {any_of: [a, b]}", "", AnyOfOutput{{"a", "b"}}},
      {"output: {any_of: []}", "", AnyOfOutput{{}}},
      {"output: word", "`output:` must be a mapping", {}},
      {"output: [a]", "`output:` must be a mapping", {}},
      {"output: {step: a, any_of: [a]}",
       "`output:` cannot specify both `step:` and `any_of:` (ADR-0029)",
       {}},
      {"output: {steps: a, first: b, 3: c}",
       "`output:` must specify either `step:` or `any_of:`; found keys: [steps, first]",
       {}},
      {"output: {}", "`output:` must specify either `step:` or `any_of:`; found keys: []", {}},
      {"output: {step: 1}", "invalid type: integer `1`, expected a string", {}},
      {"output: {step: !!str 1}", "", StepOutput{"1"}},
      {"output: {any_of: [! 2, !!str true]}", "", AnyOfOutput{{"2", "true"}}},
      {"output: {any_of: [a, true]}", "invalid type: boolean `true`, expected a string", {}},
  };
  for (const auto& c : cases) {
    auto result = read_pipeline_config("name: p\nsteps:\n" + c.output + "\n");
    if (!c.message.empty()) {
      ASSERT_FALSE(result.has_value()) << c.output;
      EXPECT_EQ(result.error().message(), c.message) << c.output;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.output << ": " << result.error().to_string();
    EXPECT_EQ(result->output, c.expected) << c.output;
  }
}

// An input with only a name is an optional string without description. For `expose:` an empty
// mapping and a null differ: `mcp: {}` exposes the pipeline with default settings, `mcp: ~` does
// not expose it.
TEST(PipelineRecords, InputsAndExposeDefaults) {
  auto result = read_pipeline_config(
      "name: p\ninputs: [{name: x}, {name: y, type: array, required: true, description: d}]\n"
      "steps:\nexpose: {mcp: {}}\n");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->inputs[0], (PipelineInput{"x", PipelineInputType::String, false, {}}));
  EXPECT_EQ(result->inputs[1], (PipelineInput{"y", PipelineInputType::Array, true, "d"}));
  EXPECT_EQ(result->expose, (PipelineExpose{McpExpose{}}));
  for (const char* unexposed : {"expose: {mcp: ~}", "expose: {}", "expose:"}) {
    auto other = read_pipeline_config(std::string("name: p\nsteps:\n") + unexposed + "\n");
    ASSERT_TRUE(other.has_value()) << unexposed;
    // Either level may be the absent one, `expose` itself or `mcp` within it, so the check asks
    // only that no MCP settings can be reached.
    EXPECT_FALSE(other->expose && other->expose->mcp) << unexposed;
  }
}

// The fragment follows `implementation: ` on the same line, and the other required fields are
// filled in, so a missing-field error can only concern the implementation.
std::string tool_with(const std::string& implementation) {
  return "name: t\ndescription: d\nparameters: {type: object}\nimplementation: " + implementation +
         "\n";
}

// An implementation is either a mapping with a `kind` key at any position or a list that starts
// with the kind and gives the fields in order. For http the order is method, url, headers, body;
// for shell it is command, then timeout. Optional fields at the end of the list may be left out,
// so `[shell, 'echo']` reads without a timeout.
TEST(ToolRecords, TaggedImplementationInBothForms) {
  // In rows with a message `expected` is just a default value and is not compared.
  struct Case {
    std::string yaml;
    std::string message;  // empty: reads as `expected`
    ImplementationConfig expected;
  };
  using Http = HttpImplementation;
  using Shell = ShellImplementation;
  // A method may be a name, a one-key mapping such as `{PATCH: {}}`, or an index counted from 0 in
  // the order GET, POST, PUT, PATCH, DELETE: 4 is DELETE and 5 is out of range. Lengths in list
  // errors do not count the kind, so `[http, GET]` has length 1 and `[shell]` length 0. A repeated
  // header keeps its last value, A becoming "2", but a repeated `kind` is an error.
  const Case cases[] = {
      {tool_with("{url: u, kind: http, method: PUT, retries: 3}"),
       "",
       {Http{HttpMethod::PUT, "u", {}, {}}}},
      {tool_with("{kind: http, method: 4, url: u, headers: {A: '1', A: '2'}}"),
       "",
       {Http{HttpMethod::DELETE, "u", {{"A", "2"}}, {}}}},
      {tool_with("{kind: http, method: {PATCH: {}}, url: u, body_template: ~}"),
       "",
       {Http{HttpMethod::PATCH, "u", {}, {}}}},
      {tool_with("{kind: http, method: 4, url: u, headers: {A: '1'}}"),
       "",
       {Http{HttpMethod::DELETE, "u", {{"A", "1"}}, {}}}},
      {tool_with("[http, POST, u, {H: v}, body]"),
       "",
       {Http{HttpMethod::POST, "u", {{"H", "v"}}, "body"}}},
      {tool_with("[shell, 'echo']"), "", {Shell{"echo", {}}}},
      {tool_with("{kind: shell, command_template: run, timeout_secs: 7}"), "", {Shell{"run", 7}}},
      {tool_with("{kind: HTTP}"), "unknown variant `HTTP`, expected `http` or `shell`", {}},
      {tool_with("{kind: http, method: get, url: u}"),
       "unknown variant `get`, expected one of `GET`, `POST`, `PUT`, `PATCH`, `DELETE`",
       {}},
      {tool_with("{kind: http, method: 5, url: u}"),
       "invalid value: integer `5`, expected variant index 0 <= i < 5",
       {}},
      {tool_with("{method: GET, url: u}"), "missing field `kind`", {}},
      {tool_with("{kind: http, url: u}"), "missing field `method`", {}},
      {tool_with("{kind: http, method: GET}"), "missing field `url`", {}},
      {tool_with("{kind: http, method: GET, url: 8080}"),
       "invalid type: integer `8080`, expected a string",
       {}},
      {tool_with("{kind: http, method: GET, url: u, headers: {X: 1}}"),
       "invalid type: integer `1`, expected a string",
       {}},
      {tool_with("{kind: http, method: GET, url: u, body_template: true}"),
       "invalid type: boolean `true`, expected a string",
       {}},
      {tool_with("{kind: http, method: GET, url: !!str 8080, headers: {X: !!str 1}}"),
       "",
       {Http{HttpMethod::GET, "8080", {{"X", "1"}}, {}}}},
      {tool_with("{kind: shell, command_template: 5}"),
       "invalid type: integer `5`, expected a string",
       {}},
      {tool_with("{kind: shell, command_template: x, timeout_secs: '30'}"),
       "invalid type: string \"30\", expected u64",
       {}},
      {tool_with("{kind: shell, kind: http}"), "duplicate field `kind`", {}},
      {tool_with("[]"), "missing field `kind`", {}},
      {tool_with("[http, GET]"),
       "invalid length 1, expected struct variant ImplementationConfig::Http with 4 elements",
       {}},
      {tool_with("[shell]"),
       "invalid length 0, expected struct variant ImplementationConfig::Shell with 2 elements",
       {}},
      {tool_with("[shell, a, 1, 2]"), "invalid length 3, expected 2 elements in sequence", {}},
      {tool_with("yes"),
       "invalid type: string \"yes\", expected internally tagged enum ImplementationConfig",
       {}},
  };
  for (const auto& c : cases) {
    auto result = read_tool_config(c.yaml);
    if (!c.message.empty()) {
      ASSERT_FALSE(result.has_value()) << c.yaml;
      EXPECT_EQ(result.error().message(), c.message) << c.yaml;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.yaml << ": " << result.error().to_string();
    EXPECT_EQ(result->implementation, c.expected) << c.yaml;
  }
}

// Missing fields are looked for only after the whole mapping is read, so a repeated `name` is
// reported although `description` is absent as well. `parameters:` without a value counts as
// present and stays null; leaving out the key is an error.
TEST(ToolRecords, RequiredFieldsAndLooseTopLevelTexts) {
  const ErrorCase cases[] = {
      {"", "missing field `name`"},
      {"name: t\nparameters: {}\nimplementation: [shell, x]\n", "missing field `description`"},
      {"name: t\ndescription: d\nimplementation: [shell, x]\n", "missing field `parameters`"},
      {"name: t\ndescription: d\nparameters:\n", "missing field `implementation`"},
      // An error inside a value is met before the missing-field check.
      {"implementation: {kind: nope}\n", "unknown variant `nope`, expected `http` or `shell`"},
      {"name: t\nname: u\n", "duplicate field `name`"},
      {"name: t\ndescription: d\nparameters:\nrequires_approval: yes\nimplementation: [shell, x]\n",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto result = read_tool_config(c.yaml);
    ASSERT_FALSE(result.has_value()) << c.yaml;
    EXPECT_EQ(result.error().message(), c.message) << c.yaml;
  }
  auto tool = read_tool_config(
      "name: t\ndescription: 42\nparameters:\nrequires_approval: ~\nno_resume: false\n"
      "implementation: [shell, x]\n");
  ASSERT_TRUE(tool.has_value()) << tool.error().to_string();
  // The description accepts a number and keeps its text, while strings inside the implementation
  // do not: `command_template: 5` fails in the table above.
  EXPECT_EQ(tool->description, "42");
  EXPECT_TRUE(tool->parameters.is_null());
  // A null approval flag is the same as no flag, whereas the word `yes` is a string and is
  // refused.
  EXPECT_EQ(tool->requires_approval, std::nullopt);
  EXPECT_EQ(tool->no_resume, false);
}

// An implementation entry held until its `kind` is known spends the nesting
// budget like an unknown key at the top level does.
TEST(ToolRecords, SetAsideEntriesSpendTheNestingBudget) {
  // Builds a valid shell tool with one unknown key, `extra`, either beside the implementation or
  // inside it. Its value is a nest of empty lists, so depth 3 gives `[[[]]]`.
  const auto tool = [](const std::string& where, int depth) {
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    std::string yaml = "name: t\ndescription: d\nparameters: {}\n";
    if (where == "top") yaml += "extra: " + deep + "\n";
    yaml += "implementation:\n  kind: shell\n  command_template: echo\n";
    if (where == "implementation") yaml += "  extra: " + deep + "\n";
    return read_tool_config(yaml);
  };
  for (const char* where : {"top", "implementation"}) {
    SCOPED_TRACE(where);
    // A depth of 140 must fail and 20 must read in both places. The exact limit lies between the
    // two and is not fixed by this test.
    auto deep = tool(where, 140);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind(), util::YamlError::Kind::RecursionLimit);
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
    EXPECT_TRUE(tool(where, 20));
  }
}

// An empty value and an explicit null are not the same for `tools`: `tools:` reads as an empty
// list, `tools: ~` is refused. Numbers must be unquoted, so '5' is no valid iteration count.
TEST(AgentRecords, OptionalMembersAndLists) {
  const ErrorCase errors[] = {
      {"", "missing field `name`"},
      {"name: a\ntools: ~\n", "invalid type: unit value, expected a sequence"},
      {"name: a\nmax_iterations: '5'\n", "invalid type: string \"5\", expected usize"},
      {"name: a\npolicy: [x]\n", "invalid type: sequence, expected struct PolicyConfig"},
  };
  for (const auto& c : errors) {
    auto result = read_agent_config(c.yaml);
    ASSERT_FALSE(result.has_value()) << c.yaml;
    EXPECT_EQ(result.error().message(), c.message) << c.yaml;
  }
  // An empty `name:` counts as present and reads as an empty string, so it does not cause the
  // missing-field error.
  auto bare = read_agent_config("name:\ntools:\npolicy: ~\ndescription: null\n");
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  EXPECT_EQ(bare->name, "");
  EXPECT_TRUE(bare->tools.empty());
  EXPECT_EQ(bare->policy, std::nullopt);
  EXPECT_EQ(bare->description, std::nullopt);
  auto with_policy = read_agent_config("name: a\npolicy: {}\ntimeout_secs: 9\n");
  ASSERT_TRUE(with_policy.has_value());
  // `policy: {}` yields a policy made of defaults, unlike `policy: ~` above, which yields none.
  EXPECT_EQ(with_policy->policy, PolicyConfig{});
  EXPECT_EQ(with_policy->timeout_secs, 9u);
}

}  // namespace
}  // namespace kavo::config
