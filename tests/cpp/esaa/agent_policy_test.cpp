/*
 * Checks how an agent's own shell policy combines with the project's when judge_intention is given
 * both. One table runs commands against a fixed project policy and a varying agent policy, where a
 * null agent leaves the project's verdict alone. The rows show that the stricter of the two
 * verdicts wins: a denial from either side stands, and a command runs unasked only if both allow
 * it.
 */
#include <gtest/gtest.h>

#include "esaa/orchestrator.hpp"

namespace kavo::esaa {
namespace {

using engine::tools::ExecuteShellCommand;
using Kind = RuleVerdict::Kind;

TEST(AgentPolicy, JudgesShellCommandsOnTopOfTheProjectPolicy) {
  // The braces fill enabled, allow, deny and require_approval in that order.
  auto project = std::make_shared<const policy::PolicyEngine>(
      config::PolicyConfig{true, {"echo *", "ls"}, {"rm *"}, {}});
  const auto rules = OrchestratorRules::make({}, project, "/tmp");
  const policy::PolicyEngine open_agent(config::PolicyConfig{true, {"*"}, {"echo secret*"}, {}});
  const policy::PolicyEngine disabled_agent(config::PolicyConfig{});
  // An allow list of its own lets nothing run that the project's does not, and
  // keeps from running unasked what it leaves out; a require-approval entry of its
  // own makes a command the project allows wait.
  const policy::PolicyEngine narrow_agent(config::PolicyConfig{true, {"touch *"}, {}, {}});
  const policy::PolicyEngine asking_agent(config::PolicyConfig{true, {"*"}, {}, {"echo h*"}});
  struct Case {
    std::string command;
    const policy::PolicyEngine* agent;
    Kind kind;
    std::string reason;
  };
  // "echo secret x" passes the project's "echo *" and is stopped only by open_agent's deny rule.
  // "cat f" matches the agent's "*" but nothing in the project's lists, so it has to ask. "rm x"
  // under disabled_agent is still denied, because the project's deny outranks the approval that
  // agent would otherwise cause.
  const Case cases[] = {
      {"echo hi", nullptr, Kind::Allow, ""},
      {"echo hi", &open_agent, Kind::Allow, ""},
      {"echo secret x", &open_agent, Kind::Deny, "Command matches deny rule: echo secret*"},
      {"echo secret x", nullptr, Kind::Allow, ""},
      {"rm -rf x", &open_agent, Kind::Deny, "Command matches deny rule: rm *"},
      {"cat f", &open_agent, Kind::RequireApproval, "Shell command requires approval: cat f"},
      {"echo hi", &disabled_agent, Kind::RequireApproval,
       "Shell command requires approval: echo hi"},
      {"rm x", &disabled_agent, Kind::Deny, "Command matches deny rule: rm *"},
      {"touch x", &narrow_agent, Kind::RequireApproval,
       "Shell command requires approval: touch x"},
      {"echo hi", &narrow_agent, Kind::RequireApproval,
       "Shell command requires approval: echo hi"},
      {"echo hi", &asking_agent, Kind::RequireApproval,
       "Shell command requires approval: echo hi"},
  };
  for (const auto& c : cases) {
    auto verdict = judge_intention(rules, ExecuteShellCommand{c.command, std::nullopt}, c.agent);
    EXPECT_EQ(verdict.kind, c.kind) << c.command;
    EXPECT_EQ(verdict.reason, c.reason) << c.command;
  }
}

}  // namespace
}  // namespace kavo::esaa
