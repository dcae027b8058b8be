#include <gtest/gtest.h>

#include "esaa/orchestrator.hpp"

namespace kavo::esaa {
namespace {

using engine::tools::ExecuteShellCommand;
using Kind = RuleVerdict::Kind;

TEST(AgentPolicy, JudgesShellCommandsOnTopOfTheProjectPolicy) {
  auto project = std::make_shared<const policy::PolicyEngine>(
      config::PolicyConfig{true, {"echo *", "ls"}, {"rm *"}, {}});
  const auto rules = OrchestratorRules::make({}, project, "/tmp");
  const policy::PolicyEngine open_agent(config::PolicyConfig{true, {"*"}, {"echo secret*"}, {}});
  const policy::PolicyEngine disabled_agent(config::PolicyConfig{});
  struct Case {
    std::string command;
    const policy::PolicyEngine* agent;
    Kind kind;
    std::string reason;
  };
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
  };
  for (const auto& c : cases) {
    auto verdict = judge_intention(rules, ExecuteShellCommand{c.command, std::nullopt}, c.agent);
    EXPECT_EQ(verdict.kind, c.kind) << c.command;
    EXPECT_EQ(verdict.reason, c.reason) << c.command;
  }
}

}  // namespace
}  // namespace kavo::esaa
