// Small pieces shared by the MCP server tests: a project made of pipeline
// texts, a runtime that holds only that project, and a scripted run function.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/loader.hpp"
#include "config/pipeline.hpp"
#include "handlers/run_records.hpp"
#include "mcp_server/handlers.hpp"
#include "runtime/runtime.hpp"
#include "util/async/oneshot.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace kavo::mcp_server::testing {

inline config::LoadedProject project_of(const std::vector<std::string>& pipeline_texts) {
  config::LoadedProject project;
  project.config.name = "demo";
  for (const auto& text : pipeline_texts) {
    auto pipeline = config::read_pipeline_config(text);
    EXPECT_TRUE(pipeline.has_value()) << (pipeline ? "" : pipeline.error().message());
    if (pipeline) project.pipelines.insert_or_assign(pipeline->name, *pipeline);
  }
  return project;
}

// The handlers read only the loaded project; runs go through a scripted runner.
inline std::shared_ptr<const runtime::Runtime> runtime_of(config::LoadedProject project) {
  auto runtime = std::make_shared<runtime::Runtime>();
  runtime->project = std::make_shared<const config::LoadedProject>(std::move(project));
  return runtime;
}

// Answers each run with what `script` returns for its request, and records the requests.
class ScriptedRuns {
 public:
  using Script = std::function<std::expected<handlers::RunPipelineResult, std::string>(
      const handlers::PipelineRunRequest&)>;

  explicit ScriptedRuns(Script script) : script_(std::move(script)) {}

  PipelineRunner runner() {
    return [this](handlers::PipelineRunRequest request, std::shared_ptr<const util::OneShot>)
               -> asio::awaitable<std::expected<handlers::RunPipelineResult, std::string>> {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      co_return script_(request);
    };
  }

  std::vector<handlers::PipelineRunRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::vector<handlers::PipelineRunRequest> requests_;
};

inline handlers::RunPipelineResult run_result(std::string stream, bool success,
                                              std::optional<std::string> output) {
  handlers::RunPipelineResult result;
  result.stream_id = std::move(stream);
  result.success = success;
  result.final_output = std::move(output);
  return result;
}

// Waits for `release`; a stop set meanwhile ends the run as run_pipeline's
// stopped runs end.
inline asio::awaitable<bool> released_or_stopped(const util::OneShot& release,
                                                 std::shared_ptr<const util::OneShot> stop) {
  while (!release.is_set()) {
    if (stop && stop->is_set()) co_return false;
    (void)co_await release.wait_for(std::chrono::milliseconds(5));
  }
  co_return true;
}

// Cancels every task and waits for its run to end, so that no run outlives
// the test that started it: the store and folder it writes to and the
// fixture members its scripted runner reads.
inline void end_task_runs(const TaskStore& tasks) {
  for (const auto& entry : tasks.list()) {
    (void)TaskStore::cancel(*entry);
    EXPECT_TRUE(entry->run->ended.wait_blocking_for(std::chrono::seconds(30)))
        << "the run of task " << entry->task_id << " never ended";
  }
}

}  // namespace kavo::mcp_server::testing
