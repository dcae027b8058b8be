// MCP tasks: a `tools/call` that asks for a task answers at once and runs its
// pipeline in the background on the stream "mcp-task-{id}"; the client polls
// it with tasks/get, fetches the tool result with tasks/result, lists tasks and
// cancels them. Tasks live as long as the server process.
//
// Two forms of the request exist: the task-request key inside `params._meta`
// (the client picks the id) and an object `params.task` (the server picks a
// fresh UUID). The entry keeps its form: tasks of the second form answer
// tasks/cancel with the task itself and let tasks/result wait for the end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_server/wire.hpp"
#include "runtime/dead_runs.hpp"
#include "util/async/oneshot.hpp"
#include "util/id/uuid.hpp"
#include "util/time/time.hpp"

namespace kavo::mcp_server {

struct RequestContext;
struct HandlerSuccess;

inline constexpr std::string_view kTaskRequestKey = "modelcontextprotocol.io/task";
inline constexpr std::string_view kRelatedTaskKey = "io.modelcontextprotocol/related-task";
inline constexpr std::int64_t kPollIntervalMs = 1000;
// The status message of a cancelled task, and the error its run is closed with.
inline constexpr std::string_view kCancelledByRequestor = "cancelled by requestor";

enum class TaskForm { MetaKey, ParamsTask };

struct TaskRequest {
  std::string task_id;
  std::optional<std::int64_t> ttl;
  TaskForm form = TaskForm::MetaKey;
};

// The task request of a `tools/call`, or none (the call runs synchronously).
// A `params.task` request gets a fresh lower-case UUID v4 as its id.
[[nodiscard]] std::optional<TaskRequest> read_task_request(const nlohmann::json& params);

// Whether a client-chosen id may name a task (1 to 128 printable ASCII
// characters, no "|" and no ":step:", which would name another task's step
// stream).
[[nodiscard]] bool valid_task_id(std::string_view id);

enum class TaskStatus { Working, InputRequired, Completed, Failed, Cancelled };
[[nodiscard]] std::string_view task_status_text(TaskStatus status);
[[nodiscard]] inline bool is_terminal(TaskStatus s) {
  return s == TaskStatus::Completed || s == TaskStatus::Failed || s == TaskStatus::Cancelled;
}

struct TaskState {
  TaskStatus status = TaskStatus::Working;
  std::optional<std::string> status_message;
  std::optional<nlohmann::json> payload;
  util::UtcTime last_updated_at;
};

// The background run's stop: the run then ends as an aborted run does (its
// steps cancelled and awaited, its shell session closed) and the task records
// nothing more of it.
struct RunAbort {
  std::shared_ptr<util::OneShot> stop = std::make_shared<util::OneShot>();
  // Set once the background run has ended, stopped or not.
  util::OneShot ended;

  void abort() { stop->set(); }
  bool stopped() const { return stop->is_set(); }
};

struct TaskEntry {
  std::optional<std::int64_t> ttl;
  std::string task_id;
  std::string pipeline;
  std::string stream_id;
  JsonText request_id;  // of the `tools/call` that created the task, as written
  TaskForm form = TaskForm::MetaKey;
  util::UtcTime created_at;
  util::Uuid correlation_id;
  std::shared_ptr<RunAbort> run = std::make_shared<RunAbort>();
  // The run's note of its process, through which the task closes the run.
  runtime::RunOwnerNotePtr owner_note = std::make_shared<runtime::RunOwnerNote>();
  // The task's PipelineRequested, which the run answers and claims.
  std::optional<util::Uuid> requested_by;
  // Where the times of its status changes come from.
  std::function<util::UtcTime()> clock = util::now;

  // The changing part, under its own lock; never held with the store's.
  mutable std::mutex state_mutex;
  TaskState state;
  // Set once the status turned terminal.
  util::OneShot terminal;

  // Changes the state under its lock when `change` says so; wakes the waiters
  // of the end when the status turned terminal.
  template <typename Change>
  bool update(Change&& change) {
    bool changed, ended;
    {
      std::lock_guard lock(state_mutex);
      changed = change(state);
      if (changed) state.last_updated_at = clock();
      ended = is_terminal(state.status);
    }
    if (ended) terminal.set();
    return changed;
  }

  [[nodiscard]] TaskState read_state() const {
    std::lock_guard lock(state_mutex);
    return state;
  }
};

using TaskEntryPtr = std::shared_ptr<TaskEntry>;

class TaskStore {
 public:
  [[nodiscard]] TaskEntryPtr get(const std::string& task_id) const;
  [[nodiscard]] TaskEntryPtr find_by_key(std::string_view stream_id) const;
  // The first task whose creating request id was written as `request_id` is:
  // 1, 1.0 and "1" are three ids, and so are two numbers a double cannot tell
  // apart.
  [[nodiscard]] TaskEntryPtr find_by_request_id(const JsonText& request_id) const;
  // Oldest first; ties in the store's order.
  [[nodiscard]] std::vector<TaskEntryPtr> list() const;

  // Holds `task_id` for a creation under way; false when it names a task or a
  // reservation already.
  [[nodiscard]] bool reserve(const std::string& task_id);
  void release(const std::string& task_id);
  // Registers the entry under its reserved id.
  void insert(TaskEntryPtr entry);

  // The task's JSON form, read under its state lock.
  [[nodiscard]] static nlohmann::json snapshot(const TaskEntry& entry);
  // Live tasks turn cancelled ("cancelled by requestor") and their run is
  // aborted; a terminal task is left alone. Never fails; true when this call
  // cancelled the task.
  static bool cancel(TaskEntry& entry);

  // The client's input ended: a task waiting for its input (a reasoning
  // pause) can no longer go on and is cancelled, now or as it starts to wait.
  void end_input();
  [[nodiscard]] bool input_ended() const { return input_ended_.load(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, TaskEntryPtr> entries_;
  std::vector<TaskEntryPtr> order_;
  std::set<std::string> reserved_;
  std::atomic<bool> input_ended_{false};
};

// {"io.modelcontextprotocol/related-task": {"taskId": id}}
[[nodiscard]] nlohmann::json related_task_meta(const std::string& task_id);

// JSON equality as the wire writes values: same type and same value, so 1,
// 1.0 and "1" are three different ids.
[[nodiscard]] bool same_json(const nlohmann::json& a, const nlohmann::json& b);

// Task creation for a `tools/call` that asked for a task.
[[nodiscard]] asio::awaitable<std::expected<HandlerSuccess, RpcError>> create_task(
    TaskRequest request, std::string pipeline, std::map<std::string, std::string> inputs,
    JsonText request_id, std::shared_ptr<const RequestContext> context);

[[nodiscard]] asio::awaitable<std::expected<HandlerSuccess, RpcError>> handle_tasks_get(
    const nlohmann::json& params, const RequestContext& context);
[[nodiscard]] asio::awaitable<std::expected<HandlerSuccess, RpcError>> handle_tasks_result(
    const nlohmann::json& params, const RequestContext& context);
[[nodiscard]] HandlerSuccess handle_tasks_list(const RequestContext& context);
[[nodiscard]] std::expected<HandlerSuccess, RpcError> handle_tasks_cancel(
    const nlohmann::json& params, const RequestContext& context);

// "notifications/cancelled": cancels the task the named request created.
void cancel_by_request_id(const JsonText& request_id, TaskStore& store);

}  // namespace kavo::mcp_server
