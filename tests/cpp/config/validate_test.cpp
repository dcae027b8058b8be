// The cases name only the fields they set; the rest keep their defaults.
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"

#include "config/validate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kavo::config {
namespace {

using util::YamlValue;

// The default agent `writer` is the one agent the main test registers, so a step built without
// naming an agent passes the agent check.
PipelineStep agent_step(std::string id, std::vector<std::string> deps = {},
                        std::optional<std::string> when = {}, std::string agent = "writer") {
  // The fields are filled by position, so reordering the members of `PipelineStep` affects all
  // three step helpers.
  return {std::move(id), std::move(deps), std::move(when), {}, AgentStep{std::move(agent), "t"}};
}
PipelineStep tool_step(std::string id, std::string tool, YamlValue args,
                       std::vector<std::string> deps = {}) {
  return {std::move(id), std::move(deps), {}, {}, ToolStep{std::move(tool), std::move(args)}};
}
// Unlike a tool step, which carries its references in a YAML tree, an ask step carries them in
// plain prompt text.
PipelineStep ask_step(std::string id, std::string prompt, std::vector<std::string> deps = {}) {
  return {std::move(id), std::move(deps), {}, {}, AskStep{std::move(prompt), {}}};
}
YamlValue text(std::string s) {
  return YamlValue::string(std::move(s));
}

// One pipeline with its expected outcome. Agents and known tools are shared by the rows, so a row
// can vary only the steps and the output.
struct Case {
  const char* label;
  std::vector<PipelineStep> steps;
  std::optional<PipelineOutput> output;
  std::string message;  // empty: passes
  std::string hint;     // checked when not empty
};

// The doubled backslashes put a single backslash before each `|` in the expected text.
const std::string kWhenHint =
    "grammar: VALUE (==|!=) VALUE (&&|\\|\\| VALUE (==|!=) VALUE)*, values are bare tokens or "
    "single-quoted strings (ADR-0028)";
// The order matters: hints list the built-in tools in this sequence, ahead of the configured ones.
const std::string kBuiltins =
    "execute_shell_command, write_file, read_file, write_memory, spawn_sub_agent";

// Several rows hold two faults at once to fix which one is reported. A repeated id wins over an
// unknown agent in an earlier step, a missing `depends_on` wins over a malformed `when:`, and an
// unknown `any_of` step wins over a repeated one. Reordering the checks in the validator changes
// these messages.
TEST(ValidatePipeline, ReportsTheFirstFaultWithMessageHintAndFile) {
  // The reference sits in a sequence inside a mapping, beside an integer, so it is found only if
  // the search descends through containers and passes over values that are not strings.
  const YamlValue nested_ref = YamlValue::mapping(
      {{text("outer"),
        YamlValue::sequence({YamlValue::integer(1), text("${steps.fetch.output}")})}});
  // Mapping keys are searched as well as values.
  const YamlValue key_ref =
      YamlValue::mapping({{text("${steps.fetch.output}"), YamlValue::null()}});
  // Tool args and ask prompts differ on self-references: a tool step naming its own output passes,
  // while an ask step doing so is told to add itself to `depends_on`. For args, a reference to a
  // missing step is reported before the same missing name in `depends_on`. In the `when races`
  // row, step `c` exists and is declared earlier, but list order is not enough; it must be a
  // declared dependency.
  const Case cases[] = {
      {"empty passes", {}, {}, "", ""},
      {"output without steps",
       {},
       StepOutput{"x"},
       "output references unknown step `x`",
       "available steps: "},
      {"unknown agent",
       {agent_step("a", {}, {}, "ghost")},
       {},
       "step `a` references unknown agent `ghost`",
       "available agents: writer"},
      {"unknown tool",
       {tool_step("t", "mcp__github", YamlValue::null())},
       {},
       "tool step `t` references unknown tool `mcp__github`",
       "known tools: " + kBuiltins + ", http_get, py_tool, github"},
      {"mcp server unknown",
       {tool_step("t", "mcp__other__x", YamlValue::null())},
       {},
       "tool step `t` references unknown tool `mcp__other__x`",
       ""},
      {"mcp tool passes",
       {tool_step("t", "mcp__github__search_issues", YamlValue::null())},
       {},
       "",
       ""},
      {"args ref missing from depends_on",
       {agent_step("fetch"), tool_step("t", "read_file", nested_ref)},
       {},
       "tool step `t` references `${steps.fetch.output}` in args but `fetch` is not in depends_on",
       "add `fetch` to step `t`'s depends_on list"},
      {"args ref in a key",
       {agent_step("fetch"), tool_step("t", "read_file", key_ref)},
       {},
       "tool step `t` references `${steps.fetch.output}` in args but `fetch` is not in depends_on",
       ""},
      {"args ref listed",
       {agent_step("fetch"), tool_step("t", "read_file", nested_ref, {"fetch"})},
       {},
       "",
       ""},
      {"args ref not .output",
       {tool_step("t", "read_file", text("${steps.fetch.text}"))},
       {},
       "",
       ""},
      {"args ref to itself", {tool_step("t", "read_file", text("${steps.t.output}"))}, {}, "", ""},
      {"args ref to a ghost in depends_on",
       {tool_step("t", "read_file", text("${steps.ghost.output}"), {"ghost"})},
       {},
       "tool step `t` references unknown step `${steps.ghost.output}`",
       "available steps: t"},
      {"ask ref",
       {agent_step("a"), ask_step("q", "${steps.a.output} ${steps.a.output}")},
       {},
       "ask step `q` references `${steps.a.output}` in its prompt but `a` is not in depends_on",
       "add `a` to step `q`'s depends_on list"},
      {"ask ref to itself",
       {ask_step("q", "${steps.q.output}")},
       {},
       "ask step `q` references `${steps.q.output}` in its prompt but `q` is not in depends_on",
       "add `q` to step `q`'s depends_on list"},
      {"unknown dependency",
       {agent_step("a", {"zz"})},
       {},
       "step `a` depends on unknown step `zz`",
       "available steps: a"},
      {"self and repeated dependency", {agent_step("a", {"a", "a"})}, {}, "", ""},
      {"when without depends_on",
       {agent_step("a", {}, "'broken")},
       {},
       "step `a` has `when:` but no `depends_on` \u2014 nothing has happened yet to branch on",
       "either remove `when:` or add the steps it reads from to `depends_on`"},
      {"when trailing word",
       {agent_step("a"), agent_step("b", {"a"}, "x == y z")},
       {},
       "step `b` has invalid `when:` expression: unexpected trailing input `z` at position 7",
       kWhenHint},
      {"when trailing blanks", {agent_step("a"), agent_step("b", {"a"}, "x == y \n")}, {}, "", ""},
      {"when unknown step",
       {agent_step("a"), agent_step("b", {"a"}, "${steps.zz.output} == yes")},
       {},
       "step `b` `when:` references unknown step `${steps.zz.output}`",
       "available steps: a, b"},
      {"when races",
       {agent_step("a"), agent_step("c"), agent_step("b", {"a"}, "${steps.c.output} == yes")},
       {},
       "step `b` `when:` references `${steps.c.output}` but `c` is not in depends_on \u2014 would "
       "race against an unrelated branch",
       "add `c` to step `b`'s depends_on list"},
      {"any_of empty",
       {agent_step("a")},
       AnyOfOutput{{}},
       "output `any_of:` must list at least one step",
       "add the candidate terminal steps in priority order"},
      {"any_of unknown before repeat",
       {agent_step("a")},
       AnyOfOutput{{"a", "zzz", "a"}},
       "output `any_of:` references unknown step `zzz`",
       ""},
      {"any_of repeat",
       {agent_step("a"), agent_step("b")},
       AnyOfOutput{{"a", "b", "a"}},
       "output `any_of:` lists `a` more than once",
       "ordered-first-wins makes duplicates unreachable; remove the repeat"},
      {"duplicate id before other checks",
       {agent_step("a", {}, {}, "ghost"), agent_step("b"), agent_step("b")},
       {},
       "duplicate step id `b`",
       "step ids must be unique within a pipeline"},
  };
  AgentMap agents;
  agents["writer"] = AgentConfig{.name = "writer"};
  // Three groups by position, the last being MCP server names. The unknown-tool hint prints them
  // in this order after the built-in names.
  const KnownTools known{{"http_get"}, {"py_tool"}, {"github"}};
  for (const auto& c : cases) {
    // The pipeline name decides the reported file: `flow` becomes `pipelines/flow.yml`.
    PipelineConfig pipeline{.name = "flow", .steps = c.steps, .output = c.output};
    auto result = validate_pipeline(pipeline, agents, known);
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << c.label << ": " << result.error().message();
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.label;
    const auto* fault = result.error().get_if<ConfigError::Validation>();
    ASSERT_NE(fault, nullptr) << c.label;
    EXPECT_EQ(fault->message, c.message) << c.label;
    EXPECT_EQ(fault->file, "pipelines/flow.yml") << c.label;
    // An empty hint in a row means the hint is not compared, not that the validator gives none.
    if (!c.hint.empty()) EXPECT_EQ(fault->hint, c.hint) << c.label;
  }
}

// With no agents the hint still ends in its label and a blank. The fault's own text lacks the
// file, which `message()` puts in front.
TEST(ValidatePipeline, HintListsNoAgentsWhenThereAreNone) {
  PipelineConfig pipeline{.name = "p", .steps = {agent_step("a")}};
  auto result = validate_pipeline(pipeline, {}, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().get_if<ConfigError::Validation>()->hint, "available agents: ");
  EXPECT_EQ(result.error().message(),
            "validation error in pipelines/p.yml: step `a` references unknown agent `writer`");
}

// An MCP tool is known by its server alone: `mcp__`, a listed server, `__`, then whatever follows.
// So `mcp__x__a__b` belongs to server `x`, and `mcp__github__` passes with nothing after the
// separator, while `mcp__github` fails for lack of it. Matching is case-sensitive, as `Read_file`
// shows.
TEST(KnownTools, NamesAndMcpForms) {
  const KnownTools known{{"decl"}, {"py"}, {"github", "x"}};
  struct NameCase {
    const char* name;
    bool known;
  };
  const NameCase cases[] = {
      {"read_file", true},           {"decl", true},           {"py", true},
      {"mcp__github__search", true}, {"mcp__github__", true},  {"mcp__x__a__b", true},
      {"mcp__github", false},        {"mcp__other__x", false}, {"github", false},
      {"Read_file", false},          {"mcp____x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_known_tool(known, c.name), c.known) << c.name;
  // Servers appear here under their bare names, although `is_known_tool` rejects a bare `github`.
  // The list is therefore meant for display in hints and cannot stand in for the lookup.
  EXPECT_EQ(
      known_tool_names(known),
      (std::vector<std::string>{"execute_shell_command", "write_file", "read_file", "write_memory",
                                "spawn_sub_agent", "decl", "py", "github", "x"}));
}

// Ids come back in order of first appearance, without repeats. An id is what lies between
// `${steps.` and `.output}`: it may contain dots, as in `x.y`, but must not be empty.
// `${steps.output}` fails because one dot cannot serve both the prefix and the suffix.
TEST(CollectStepRefs, FindsEachOutputReferenceOnce) {
  struct RefCase {
    const char* text;
    std::vector<std::string> ids;
  };
  // A closing brace ends a candidate, so `${steps.a.text}` does not run on into the next reference
  // and only `b` is found. An inner `${` does not restart the match, which is why the last row
  // yields the id `${steps.a`.
  const RefCase cases[] = {
      {"${steps.a.output} and ${steps.b.output} and ${steps.a.output}", {"a", "b"}},
      {"${steps.x.y.output}", {"x.y"}},
      {"${steps..output}", {}},
      {"${steps...output}", {"."}},
      {"${steps.output}", {}},
      {"${steps.a.text} ${steps.b.output}", {"b"}},
      {"${steps.a.output", {}},
      {"short", {}},
      {"${steps.${steps.a.output}", {"${steps.a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_step_refs(c.text), c.ids) << c.text;
  // The YAML overload does not look inside tagged values, so `hidden` is missing from the result.
  // A mapping's key is visited before its value, giving `k` and then `v`.
  const YamlValue tree =
      YamlValue::sequence({YamlValue::tagged("!t", YamlValue::string("${steps.hidden.output}")),
                           YamlValue::mapping({{YamlValue::string("${steps.k.output}"),
                                                YamlValue::string("${steps.v.output}")}})});
  EXPECT_EQ(collect_step_refs(tree), (std::vector<std::string>{"k", "v"}));
}

}  // namespace
}  // namespace kavo::config
