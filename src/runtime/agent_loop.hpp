// One `agent:` step of a pipeline: the conversation with the model on behalf of
// one agent, until it answers without asking for tools or its iteration limit is
// reached. The loop keeps no conversation of its own: before every model call the
// context is rebuilt from the step's stream in the event log, so what the model
// saw is exactly what the log holds. Every tool call is recorded, checked against
// the agent's tools, the run's rate limits and the orchestrator, and only then
// executed; a refused or failed call never fails the step, the model gets a
// bracketed observation instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/agent.hpp"
#include "engine/tools/catalog.hpp"
#include "engine/tools/run_memory.hpp"
#include "esaa/orchestrator.hpp"
#include "events/bus.hpp"
#include "events/run_writes.hpp"
#include "events/store/event_store.hpp"
#include "llm/provider.hpp"
#include "policy/policy_engine.hpp"
#include "runtime/action_executor.hpp"
#include "runtime/context_builder.hpp"
#include "runtime/rate_limit.hpp"
#include "runtime/step_result.hpp"
#include "util/async/oneshot.hpp"
#include "util/id/uuid.hpp"

namespace kavo::runtime {

struct AgentStepInput {
  ContextConfig context;
  std::optional<std::string> approval_channel;  // none: gated calls are refused
  std::chrono::milliseconds approval_timeout = esaa::kDefaultApprovalTimeout;
  std::string step_id;
  config::AgentConfig agent;
  std::string task;                // after template substitution
  std::string dependency_context;  // "## Output from step '{}':\n{}\n\n" blocks; may be empty
  std::shared_ptr<llm::LlmProvider> provider;
  std::shared_ptr<const esaa::Orchestrator> orchestrator;
  events::EventBusPtr bus;
  events::store::EventStorePtr store;
  ActionExecutorPtr executor;
  engine::tools::ToolCatalogPtr catalog;
  engine::tools::RunMemoryPtr memory;
  std::string run_stream_id;
  std::string working_dir;
  util::Uuid correlation_id;
  std::uint64_t default_max_iterations = 10;
  bool fresh_context = false;
  bool resumed = false;
  // The run's limiter of `contracts.rate_limit`; none: unlimited.
  std::shared_ptr<RunRateLimiter> rate_limiter;
  // The agent's own compiled `policy:`, applied on top of the project's; none when it has none.
  std::shared_ptr<const policy::PolicyEngine> agent_policy;
  // The run's stop; none for a run that cannot be stopped.
  std::shared_ptr<const util::OneShot> stop;
  // The run's engine writes; none: each publish has writes of its own.
  events::RunWritesPtr writes;
};

// The StepResult, or "[{}] context build failed: {}", "[{}] LLM call failed: {}",
// "[{}] unexpected message type from LLM".
[[nodiscard]] boost::asio::awaitable<std::expected<StepResult, std::string>> agent_step_loop(
    AgentStepInput input);

// The definitions of the named tools, in the list's order; unknown names are skipped.
[[nodiscard]] std::vector<llm::ToolDefinition> resolve_agent_tools(
    const std::vector<std::string>& names, const engine::tools::ToolCatalog& catalog);

// The memory lines a context shows, read from the run's memory at each build.
[[nodiscard]] MemoryReader memory_reader(engine::tools::RunMemoryPtr memory);

// The observation of a resumed run's call to a `no_resume` tool.
[[nodiscard]] std::string replay_note(std::string_view tool_name);

}  // namespace kavo::runtime
