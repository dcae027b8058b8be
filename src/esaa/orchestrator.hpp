// The intention orchestrator: every tool call is judged here before anything
// runs. It records the intention, applies the rules of its kind (the shell
// policy, the file rules, a fixed rule for sub-agent spawns), records its
// verdict, and when the verdict asks for a human, runs the approval exchange
// (see approval/answer_rule.hpp) with the step's approval channel. It never
// executes anything and never fails: every problem ends in a Decision.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/contracts_config.hpp"
#include "engine/tools/intention.hpp"
#include "engine/tools/tool_outcome.hpp"
#include "events/bus.hpp"
#include "events/event_kind.hpp"
#include "events/run_writes.hpp"
#include "policy/glob.hpp"
#include "policy/policy_engine.hpp"
#include "util/id/uuid.hpp"

namespace kavo::esaa {

// What the rules say about one intention.
struct RuleVerdict {
  enum class Kind { Allow, RequireApproval, Deny };
  Kind kind = Kind::Allow;
  std::string reason;  // empty for Allow
  // For a read or write the rules allow: the file it must touch (see ToolCallContext).
  std::optional<engine::tools::ConfinedFile> confined = std::nullopt;

  // The `verdict` of IntentionEvaluated: "approved", "denied: {}", "requires_approval: {}".
  [[nodiscard]] std::string text() const;
  friend bool operator==(const RuleVerdict&, const RuleVerdict&) = default;
};

// The outcome of one evaluation. Callers take is_error() and the observation from
// the kind, never from the text. Unrecorded: a write of the approval exchange
// (the request, this process's own denial at the deadline) was lost for good,
// and said so; nobody decided the call, which does not run.
struct Decision {
  enum class Kind { Proceed, Denied, Rejected, NoApprovalChannel, Unrecorded };
  Kind kind = Kind::Rejected;
  // The Deny verdict's reason, or the store's error that lost a write of the
  // exchange; empty otherwise.
  std::string reason;
  // Proceed with a read or write the rules allowed: the file it must touch.
  std::optional<engine::tools::ConfinedFile> confined = std::nullopt;

  [[nodiscard]] bool is_error() const { return kind != Kind::Proceed; }
  // "Proceed", "Denied", "Rejected", "NoApprovalChannel", "Unrecorded".
  [[nodiscard]] std::string_view name() const;
  // What the model or the step sees instead of a result: "[denied by policy] {}",
  // "[rejected by human]", "[requires approval but no approval handler
  // configured]", the store's error for Unrecorded; empty for Proceed.
  [[nodiscard]] std::string observation() const;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// The built-in file deny list: the sensitive-file globs, then the environment of
// any process.
inline constexpr std::array<std::string_view, 17> BUILTIN_FILE_DENY_GLOBS = {
    "*.env",   ".env",   ".env.*",      "*.key",    "*.pem",          "*.pfx",
    "*.p12",   "id_rsa", "id_dsa",      "id_ecdsa", "id_ed25519",     ".netrc",
    ".pypirc", ".npmrc", "credentials", "*.secret", "/proc/*/environ"};

// A path that no write reaches without a human: `rest` under `base` (absolute,
// its links resolved), whose own links are resolved anew at each judgement.
struct ProtectedPath {
  std::string base;
  std::string rest;
  bool folder = false;  // everything inside it too
  friend bool operator==(const ProtectedPath&, const ProtectedPath&) = default;
};

// The file-write contract with its compiled deny matchers, the shared shell
// policy, and the resolved project root that relative paths are joined to (as
// the executor joins them). Made once by the runtime build.
struct OrchestratorRules {
  config::FileWriteContract file_write;
  std::vector<policy::Matcher> deny_matchers;
  std::shared_ptr<const policy::PolicyEngine> policy;
  std::filesystem::path project_root;
  // The project's own folders and files, the event log named by `store`
  // among them (see file_rules.cpp).
  std::vector<ProtectedPath> protected_paths;

  // Compiles the deny matchers (built-in list, then `deny_patterns`), resolves
  // the root's symbolic links (kept as given when that fails) and lists the
  // protected paths; `store` is the project's `store:` setting.
  [[nodiscard]] static OrchestratorRules make(config::FileWriteContract file_write,
                                              std::shared_ptr<const policy::PolicyEngine> policy,
                                              const std::filesystem::path& project_root,
                                              const std::optional<std::string>& store = {});
};

// The verdict of the rules on one intention, before any explanation. File
// intentions consult the file system (symbolic links of the longest existing
// prefix of the path), so call it off the async threads. An agent's own policy,
// when given, also judges shell commands: a deny from either engine wins, then a
// require-approval from either.
[[nodiscard]] RuleVerdict judge_intention(const OrchestratorRules& rules,
                                          const engine::tools::Intention& intention,
                                          const policy::PolicyEngine* agent_policy = nullptr);

// judge_intention, then an explanation turns an Allow into RequireApproval with
// the explanation as reason.
[[nodiscard]] RuleVerdict judge_with_explanation(
    const OrchestratorRules& rules, const engine::tools::Intention& intention,
    const std::optional<std::string>& explanation,
    const policy::PolicyEngine* agent_policy = nullptr);

// What a read the rules allowed carries as its ConfinedFile::judge_again: the
// read of `path` judged anew by `rules`, which it keeps alive.
[[nodiscard]] std::function<std::optional<engine::tools::ConfinedFile>()> read_judged_again(
    std::shared_ptr<const OrchestratorRules> rules, std::string path);

// The explanation callers pass for a tool marked requires_approval:
// "tool '{}' is marked requires_approval: true".
[[nodiscard]] std::string requires_approval_explanation(std::string_view tool_name);

// The source text of the first matcher matching the normalised path or, failing
// that, its last segment.
[[nodiscard]] std::optional<std::string> match_path_patterns(
    std::span<const policy::Matcher> matchers, std::string_view path);

// The path's components: "" and "." dropped, ".." removing the component before
// it (dropped at the root of an absolute path, kept at the start of a relative one).
[[nodiscard]] std::vector<std::string> normalize_path(std::string_view path);

inline constexpr std::chrono::seconds kDefaultApprovalTimeout{300};

class Orchestrator {
 public:
  Orchestrator(std::shared_ptr<const OrchestratorRules> rules, events::EventBusPtr bus);

  // Judges one call on the run stream `run_stream_id` with the run's correlation
  // id. `approval_channel` names the step's channel (none: a call that needs
  // approval is refused with NoApprovalChannel). `agent_policy` is the calling
  // agent's own compiled `policy:`, judged on top of the project's. The
  // intention and the verdict are recorded through `writes`, the run's, and so
  // is every write of the approval exchange: its request, this process's
  // notes of it and its own denial at the deadline wait for a locked log
  // within the run's bound, and one lost for good ends the call Unrecorded.
  // The wait for the answer itself is the approval timeout's. Without
  // `writes` they are tried for as long as the log stays locked. The
  // orchestrator and its bus must outlive the call.
  [[nodiscard]] boost::asio::awaitable<Decision> evaluate(
      engine::tools::Intention intention, std::optional<std::string> explanation,
      std::optional<std::string> approval_channel, std::chrono::milliseconds approval_timeout,
      std::string run_stream_id, util::Uuid correlation_id,
      std::shared_ptr<const policy::PolicyEngine> agent_policy = nullptr,
      events::RunWritesPtr writes = nullptr) const;

  // Publishes one event on the run stream with source "orchestrator" through
  // the run's writes, which retry it while the log is locked and say it when
  // it is lost; without them it is tried once and a failure is dropped. The
  // decision never depends on it.
  boost::asio::awaitable<void> publish(events::EventKind kind, std::string run_stream_id,
                                       util::Uuid correlation_id,
                                       const events::RunWritesPtr& writes = nullptr) const;

  const OrchestratorRules& rules() const { return *rules_; }
  const events::EventBusPtr& bus() const { return bus_; }

 private:
  boost::asio::awaitable<Decision> run_approval_exchange(std::string reason, std::string channel,
                                                         std::chrono::milliseconds timeout,
                                                         std::string run_stream_id,
                                                         util::Uuid correlation_id,
                                                         const events::RunWritesPtr& writes) const;
  // The request "<none>" and its denial "no_approval_channel".
  boost::asio::awaitable<Decision> refuse_without_channel(std::string reason,
                                                          std::string run_stream_id,
                                                          util::Uuid correlation_id,
                                                          const events::RunWritesPtr& writes) const;
  // The accepted answer to the published request, or this process's own
  // denial at the deadline. With `look_every`, the log is read that often too.
  boost::asio::awaitable<Decision> await_approval(
      events::Subscription& answers, const std::string& approval_id,
      std::chrono::milliseconds timeout, std::string run_stream_id, util::Uuid correlation_id,
      const events::RunWritesPtr& writes,
      std::optional<std::chrono::milliseconds> look_every = std::nullopt) const;
  // Records this process's answer `answer` to `approval_id` through `writes`
  // (the request's notes stay): true when it decided the request, false when
  // an answer came first; the store's error when it was lost.
  boost::asio::awaitable<std::expected<bool, events::store::StoreError>> record_own_decision(
      events::Event answer, const std::string& approval_id,
      const events::RunWritesPtr& writes) const;

  // The decision an accepted answer already in the log gives, if there is one.
  boost::asio::awaitable<std::optional<Decision>> stored_answer(
      const std::string& approval_id, const std::string& run_stream_id) const;

  std::shared_ptr<const OrchestratorRules> rules_;
  events::EventBusPtr bus_;
};

}  // namespace kavo::esaa
