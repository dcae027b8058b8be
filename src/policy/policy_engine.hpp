// The shell-command policy: the project's allow, deny and require_approval globs
// plus built-in blocks for a fixed set of destructive commands, applied to every
// simple command hidden in a command text. A command runs without a human only
// when every part of it is allowed. The deny rules and built-in blocks are
// advisory (a command can be spelled in ways no rule foresees); the allow list
// is the control.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/policy_config.hpp"
#include "policy/glob.hpp"
#include "policy/shell_grammar.hpp"

namespace kavo::policy {

struct PolicyDecision {
  enum class Kind { Allow, RequireApproval, Deny };
  Kind kind = Kind::RequireApproval;
  std::string message;  // set for Deny only

  static PolicyDecision allow() { return {Kind::Allow, {}}; }
  static PolicyDecision require_approval() { return {Kind::RequireApproval, {}}; }
  static PolicyDecision deny(std::string message) { return {Kind::Deny, std::move(message)}; }

  friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;
};

// Built once by the runtime build, then shared read-only. `session_shell` is
// the path (or name) of the shell the session runs commands with: its commands
// are read with that shell's grammar.
class PolicyEngine {
 public:
  explicit PolicyEngine(const config::PolicyConfig& config,
                        std::string_view session_shell = kDefaultSessionShell);

  static constexpr std::string_view kDefaultSessionShell = "/bin/bash";

  struct DenyRule {
    Matcher matcher;
    std::string glob;  // as written, for the message
  };

  bool enabled() const { return enabled_; }
  const std::vector<DenyRule>& deny_rules() const { return deny_; }
  const std::vector<Matcher>& allow_matchers() const { return allow_; }
  const std::vector<Matcher>& approval_matchers() const { return approval_; }
  ShellGrammar session_grammar() const { return session_grammar_; }

 private:
  bool enabled_;
  ShellGrammar session_grammar_;
  std::vector<Matcher> allow_;
  std::vector<DenyRule> deny_;
  std::vector<Matcher> approval_;
};

// Judges one command. Pure: no I/O, never fails. Disabled policy, a command that
// is not valid UTF-8 or holds a NUL byte, an empty one, or one the shell would read otherwise than
// the scanner (ending inside a quote, escape or group) needs approval.
[[nodiscard]] PolicyDecision policy_check(const PolicyEngine& engine, std::string_view command);

// The built-in block that fires on one segment, as its "Blocked: ..." message;
// empty when none does.
[[nodiscard]] std::string builtin_block(std::string_view segment);

struct ProgramReading;
// The built-in block that fires on the program a simple command runs (the
// removal, mode and owner change of the root, the raw disk write), as its
// message; empty when none does.
[[nodiscard]] std::string program_block(const ProgramReading& reading);

}  // namespace kavo::policy
