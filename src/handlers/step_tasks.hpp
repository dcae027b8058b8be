// The bodies of a pipeline's tool and ask steps, each run as a task of its own.
// A task ends with a StepResult (a failed step is a result, not an error) or,
// for a tool step whose arguments cannot be written, an error text.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/tools/catalog.hpp"
#include "engine/tools/run_memory.hpp"
#include "esaa/orchestrator.hpp"
#include "events/bus.hpp"
#include "events/run_writes.hpp"
#include "events/store/event_store.hpp"
#include "runtime/action_executor.hpp"
#include "runtime/step_result.hpp"
#include "util/async/oneshot.hpp"
#include "util/id/uuid.hpp"

namespace kavo::handlers {

// What every step task knows of its run.
struct StepRunContext {
  std::string step_id;
  std::string run_stream_id;
  util::Uuid correlation_id;
  events::EventBusPtr bus;
  std::chrono::milliseconds approval_timeout = esaa::kDefaultApprovalTimeout;
  // Set when the run is stopped; none for a run that cannot be.
  std::shared_ptr<const util::OneShot> stop;
  // The run's engine writes; none: each publish has writes of its own.
  events::RunWritesPtr writes;
};

struct ToolStepInput {
  StepRunContext run;
  bool resumed = false;
  engine::tools::RunMemoryPtr memory;
  std::filesystem::path project_root;
  engine::tools::ToolCatalogPtr catalog;
  runtime::ActionExecutorPtr executor;
  std::shared_ptr<const esaa::Orchestrator> orchestrator;
  std::optional<std::string> approval_channel;
  std::string tool;
  nlohmann::json args;
};

struct AskStepInput {
  StepRunContext run;
  // Read once more at the deadline, so an answer recorded meanwhile is not missed.
  events::store::EventStorePtr store;
  std::string prompt;
  std::optional<std::string> channel;
};

[[nodiscard]] boost::asio::awaitable<std::expected<runtime::StepResult, std::string>>
tool_step_task(ToolStepInput input);

[[nodiscard]] boost::asio::awaitable<runtime::StepResult> ask_step_task(AskStepInput input);

// The output of an ask step that no reasoning channel can answer.
[[nodiscard]] std::string no_reasoning_channel_output(std::string_view step_id);

}  // namespace kavo::handlers
